#include "kafkawire/bridge.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kafkawire/kparser.h"
#include "util/gofmt.h"

namespace nk::kafkawire {
namespace {

// Puts true into the done queue on every exit of a pump.
struct DoneSignal {
  DoneQueue& done;
  ~DoneSignal() { done.send(true); }
};

std::vector<std::string> Names(const DeniedTopics& d) {
  std::vector<std::string> out;
  for (const auto& [t, _] : d) out.push_back(t);
  return out;
}

// The request's event: its type and operations move into it, as each request has one event and
// nothing reads them after it.
KafkaRequestInfo InfoOf(QueryRequestInfo& r, std::vector<std::string> resources) {
  KafkaRequestInfo info;
  info.RequestType = std::move(r.QueryType);
  info.QueryCRUDTypes = std::move(r.QueryCRUDType);
  info.QueryResources = std::move(resources);
  return info;
}

const std::string kAuthorized = "Authorized";

// What the rewrite of a request's answer reads of it: its frame, header and decoded request. The
// lists of its type, operations and topics stay in r, whose room the next request may use.
QueryRequestInfo Held(QueryRequestInfo& r) {
  QueryRequestInfo h;
  h.Request = std::move(r.Request);
  h.RequestID = r.RequestID;
  h.Blob = std::move(r.Blob);
  h.APIKey = r.APIKey;
  h.APIVersion = r.APIVersion;
  return h;
}

// A request that gets no answer from the broker: a Produce with acks 0. It takes no place in the
// pairing by position.
bool Unanswered(const QueryRequestInfo& r) {
  if (!r.Blob) return false;
  // A decoded request's body is of its key's type: key 0 is a Produce.
  const ProtocolBody* body = r.Blob->decodedReq.body.get();
  return body != nullptr && body->key() == 0 &&
         static_cast<const ProduceRequest*>(body)->RequiredAcks == NoResponse;
}

}  // namespace

void PCSync::AppendUnauth(DeniedTopics denied, QueryRequestInfo req, int64_t counter) {
  std::unique_lock lk(mu_, std::defer_lock);
  if (shared_) lk.lock();
  const size_t n = size_.load(std::memory_order_relaxed);
  if (n == ring_.size()) {
    std::vector<PCShareInfo> grown(std::max<size_t>(4, 2 * ring_.size()));
    for (size_t i = 0; i < n; i++) grown[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  PCShareInfo& e = ring_[(head_ + n) & (ring_.size() - 1)];
  e.Counter = counter;
  e.Qreq = std::move(req);
  e.UnauthQRs = std::move(denied);
  size_.store(n + 1, std::memory_order_release);
}

bool PCSync::RemoveFirstUnauth(std::optional<PCShareInfo>& into) {
  if (size_.load(std::memory_order_acquire) == 0) return false;
  std::unique_lock lk(mu_, std::defer_lock);
  if (shared_) lk.lock();
  const size_t n = size_.load(std::memory_order_relaxed);
  if (n == 0) return false;
  into.emplace(std::move(ring_[head_]));
  head_ = (head_ + 1) & (ring_.size() - 1);
  size_.store(n - 1, std::memory_order_release);
  if (n == 1 && ring_.size() > kKeptSlots) {
    ring_ = {};
    head_ = 0;
  }
  return true;
}

RequestPump::RequestPump(BridgePolicy& client, PCSync& sync, BridgeHooks& hooks,
                         const BridgeOptions& opts)
    : client_(client),
      sync_(sync),
      hooks_(hooks),
      opts_(opts),
      klog_(opts.kafkaLog ? *opts.kafkaLog : log::Main()),
      addr_(client.RemoteAddr()) {
  if (addr_.empty()) log::Error("Unknown client Address for kafka connection");
}

void RequestPump::Unauthorised(QueryRequestInfo& r, const DeniedTopics& denied) {
  if (!hooks_.Skips(false, authMessage_))
    hooks_.Event(false, authMessage_, InfoOf(r, Names(denied)));
}

PumpStep RequestPump::OnRequest(QueryRequestInfo& r) {
  DeniedTopics denied = client_.L7RuleCheck(r);
  // The policy may change while the connection lasts: asked per request. The gate sees every
  // request, whatever the policy, to follow a SASL exchange.
  const bool enforcing = client_.PolicyEnabled();
  const bool mayBeToken = gate_.TokensExpected();  // its first bytes are then not shown
  if (gate_.Refuse(r) && enforcing) {
    // Under an enforcing policy a request we could not read may name topics the rule check never
    // saw, and one for every topic names none it could judge: it is refused, and the client's
    // side of the connection ends.
    const std::string what =
        util::gofmt("key %d version %d correlation %d size %d", mayBeToken ? -1 : r.APIKey,
                    mayBeToken ? -1 : r.APIVersion, r.RequestID, r.Request ? r.Request->size() : 0);
    if (NamesEveryTopic(r))
      klog_.Warn("Refusing kafka request for the offsets of every topic %s: %s", addr_, what);
    else
      klog_.Warn("Refusing undecodable kafka request %s: %s", addr_, what);
    if (!hooks_.Skips(false, authMessage_)) hooks_.Event(false, authMessage_, InfoOf(r, {}));
    return {nullptr, true};
  }
  std::shared_ptr<const std::string> out = r.Request;
  const bool answered = !Unanswered(r);
  if (!denied.empty() && !enforcing) {
    Unauthorised(r, denied);
  } else if (!denied.empty()) {
    auto spliced = parser_.SpliceUnauthQueries(&r, denied);
    if (spliced.err) {
      klog_.Error("Error in splicing unauth queries %s: %v %v %s", addr_, r.RequestID,
                  TopicsText(denied), spliced.err.What());
      Unauthorised(r, denied);
      return {nullptr, true};
    }
    const int64_t n = count_ + 1;
    klog_.Info("Inserting into pcSync %s req: %d count: %d", addr_, r.RequestID, n);
    if (klog_.Enabled(log::Level::Info))
      klog_.Info("Splicing out unauthorized topics from request %s %s %d: %v", addr_, r.QueryType,
                 r.RequestID, TopicsText(denied));
    Unauthorised(r, denied);
    out = spliced.value;
    // Before the broker can answer; a request without an answer has nothing to rewrite. What
    // the rewrite reads of the request is kept for its answer: it is not used here again.
    if (answered) sync_.AppendUnauth(std::move(denied), Held(r), n);
  } else if (opts_.requestLevelEvents) {
    if (!hooks_.Skips(true, kAuthorized))
      hooks_.Event(true, kAuthorized, InfoOf(r, std::move(r.QueryResources)));
  }
  if (answered) ++count_;
  if (!out) out = std::make_shared<const std::string>();
  return {std::move(out), false};
}

void RequestPump::WriteFailed(const std::error_code& ec, size_t written, size_t size) {
  klog_.Error("ToKafka io.Copy(kafka, r) %s err %s: written=%d: authReq=%+v", addr_, ec.message(),
              written, util::gofmt("%d bytes", size));
}

ResponsePump::ResponsePump(const std::string& addr, PCSync& sync, const BridgeOptions& opts)
    : sync_(sync), klog_(opts.kafkaLog ? *opts.kafkaLog : log::Main()), addr_(addr) {
  if (addr_.empty()) log::Error("Unknown client address for kafka connection");
}

PumpStep ResponsePump::OnResponse(ResponseInfo& s) {
  if (!held_) sync_.RemoveFirstUnauth(held_);
  const int64_t m = ++count_;
  std::shared_ptr<const std::string> out;
  if (held_ && held_->Counter < m) {
    // The broker sent more answers than it was asked for: the pairing by position is lost, and
    // the rewritten requests after this one would wait in the list for ever.
    klog_.Warn("Kafka answer %d of %s passed the rewritten request %d (correlation %d): closing", m,
               addr_, held_->Counter, held_->Qreq.RequestID);
    return {nullptr, true};
  }
  paired_ = held_ && held_->Counter == m;
  if (paired_) {
    if (held_->Qreq.RequestID != s.ResponseID) {
      klog_.Warn(
          "Weird...Correlation IDs %s req: %d resp: %d don't match although counters "
          "match: %d!!",
          addr_, held_->Qreq.RequestID, s.ResponseID, m);
      klog_.Warn("Closing connection from kafka abruptly! %s", addr_);
      return {nullptr, true};
    }
    auto rewritten = parser_.InsertUnauthorizedResponse(&s, &held_->Qreq, held_->UnauthQRs);
    if (rewritten.err) {
      // Its request named a denied topic: passed on as the broker wrote it, the answer could
      // carry that topic's data to the client.
      klog_.Warn(rewritten.err, ": Error inserting unauth response!", addr_);
      klog_.Warn("Closing connection from kafka abruptly! %s", addr_);
      return {nullptr, true};
    }
    out = std::move(rewritten.value);
    // Released now: a failed write ends the pump anyway.
    held_.reset();
  }
  if (!out) out = std::move(s.Response);
  if (!out) out = std::make_shared<const std::string>();
  return {std::move(out), false};
}

bool ResponsePump::OnLentResponse(std::string_view frame, PumpStep& step) {
  if (!held_) sync_.RemoveFirstUnauth(held_);
  // What OnResponse would pair and rewrite without a line; anything else, failures included, is
  // left to it.
  if (!held_ || held_->Counter != count_ + 1 || frame.size() < 8) return false;
  const int32_t id = int32_t(ReadBig32(frame.data() + 4));
  if (held_->Qreq.RequestID != id) return false;
  std::shared_ptr<const std::string> out =
      SplicedProduceAnswer(frame, id, held_->Qreq, held_->UnauthQRs);
  if (!out) return false;
  ++count_;
  paired_ = true;
  held_.reset();
  step = {std::move(out), false};
  return true;
}

void ResponsePump::WriteFailed(const std::error_code& ec, size_t written, size_t size) {
  // The answer's size only, never its bytes.
  if (paired_)
    klog_.Error("2. FromKafka io.Copy(conn, r) %s err %s: written=%d: finalRespb=%+v", addr_,
                ec.message(), written, util::gofmt("%d bytes", size));
  else
    klog_.Error("1. FromKafka io.Copy(conn, r) %s err %s: written=%d: resp=%+v", addr_,
                ec.message(), written, util::gofmt("%d bytes", size));
}

void ToKafka(BridgeConn& kafka, BridgeClient& client, PCSync& sync, DoneQueue& done,
             BridgeHooks& hooks, const BridgeOptions& opts) {
  DoneSignal signal{done};
  RequestPump pump(client, sync, hooks, opts);
  const std::string& addr = pump.addr();
  KParserInfo parser;
  RequestQueue records(10);
  util::Error readerErr;
  std::thread reader([&] { readerErr = parser.GetQueryRequestData(client, records); });
  bool failed = false;

  while (!failed) {
    auto list = records.recv();
    if (!list.ok) break;
    for (auto& r : list.value) {
      PumpStep step = pump.OnRequest(r);
      if (step.fail) {
        failed = true;
        break;
      }
      std::error_code ec;
      size_t written = kafka.Write(*step.out, ec);
      if (ec) {
        pump.WriteFailed(ec, written, step.out->size());
        failed = true;
        break;
      }
    }
  }
  if (!failed) {
    pump.klog().Info("Request channel is closed: %s", addr);
    reader.join();
    if (readerErr) {
      pump.klog().Error("GetQueryRequestData %s err: %s", addr, readerErr.What());
      failed = true;
    }
  }
  if (failed) {
    // Release the reader: it may wait on the client's stream or on its full queue.
    client.CloseRead();
    records.close();
    hooks.Closed(HalfClose::kClientRead, addr);
    log::Info("Closed client connection's read side: %s", addr);
    if (reader.joinable()) reader.join();
  }
  kafka.CloseWrite();
  hooks.Closed(HalfClose::kBackendWrite, addr);
  log::Info("Closed kafka connection's write side: %s", addr);
}

void FromKafka(BridgeConn& kafka, BridgeClient& client, PCSync& sync, DoneQueue& done,
               BridgeHooks& hooks, const BridgeOptions& opts) {
  DoneSignal signal{done};
  ResponsePump pump(client.RemoteAddr(), sync, opts);
  const std::string& addr = pump.addr();
  log::Logger& klog = pump.klog();
  KParserInfo parser;
  ResponseQueue records(10);
  util::Error readerErr;
  std::thread reader([&] { readerErr = parser.GetResponseData(kafka, records); });
  bool failed = false;

  while (!failed) {
    auto list = records.recv();
    if (!list.ok) break;
    for (auto& s : list.value) {
      PumpStep step = pump.OnResponse(s);
      if (step.fail) {
        failed = true;
        break;
      }
      std::error_code ec;
      size_t written = client.Write(*step.out, ec);
      if (ec) {
        pump.WriteFailed(ec, written, step.out->size());
        failed = true;
        break;
      }
    }
  }
  if (!failed) {
    klog.Info("Response channel is closed: %s", addr);
    klog.Fine("Waiting for err channel %s: %v", addr, int64_t(::gettid()));
    reader.join();
    if (readerErr) {
      klog.Error("GetResponseData %s err: %s", addr, readerErr.What());
      failed = true;
    }
  }
  if (failed) {
    kafka.CloseRead();
    records.close();
    hooks.Closed(HalfClose::kBackendRead, addr);
    klog.Info("Closed kafka connection's read side: %s", addr);
    if (reader.joinable()) reader.join();
  }
  client.CloseWrite();
  hooks.Closed(HalfClose::kClientWrite, addr);
  klog.Info("Closed client connection's write side: %s", addr);
}

}  // namespace nk::kafkawire
