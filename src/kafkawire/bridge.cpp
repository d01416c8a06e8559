#include "kafkawire/bridge.h"

#include <thread>

#include "kafkawire/kparser.h"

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

KafkaRequestInfo InfoOf(const QueryRequestInfo& r, std::vector<std::string> resources) {
  KafkaRequestInfo info;
  info.RequestType = r.QueryType;
  info.QueryCRUDTypes = r.QueryCRUDType;
  info.QueryResources = std::move(resources);
  return info;
}

// A request that gets no answer from the broker: a Produce with acks 0. It takes no place in the
// pairing by position.
bool Unanswered(const QueryRequestInfo& r) {
  if (!r.Blob) return false;
  auto* p = dynamic_cast<const ProduceRequest*>(r.Blob->decodedReq.body.get());
  return p != nullptr && p->RequiredAcks == NoResponse;
}

}  // namespace

void PCSync::AppendUnauth(DeniedTopics denied, QueryRequestInfo req, int64_t counter) {
  std::lock_guard lk(mu_);
  share_.push_back(PCShareInfo{counter, std::move(req), std::move(denied)});
}

std::optional<PCShareInfo> PCSync::RemoveFirstUnauth() {
  std::lock_guard lk(mu_);
  if (share_.empty()) return std::nullopt;
  PCShareInfo e = std::move(share_.front());
  share_.pop_front();
  return e;
}

void ToKafka(BridgeConn& kafka, BridgeClient& client, PCSync& sync, DoneQueue& done,
             BridgeHooks& hooks, const BridgeOptions& opts) {
  DoneSignal signal{done};
  log::Logger& klog = opts.kafkaLog ? *opts.kafkaLog : log::Main();
  const std::string addr = client.RemoteAddr();
  if (addr.empty()) log::Error("Unknown client Address for kafka connection");

  KParserInfo parser;
  RequestQueue records(10);
  util::Error readerErr;
  std::thread reader([&] { readerErr = parser.GetQueryRequestData(client, records); });
  UndecodedGate gate;
  int64_t count = 0;
  bool failed = false;

  while (!failed) {
    auto list = records.recv();
    if (!list.ok) break;
    for (auto& r : list.value) {
      DeniedTopics denied = client.L7RuleCheck(r);
      std::shared_ptr<const std::string> out = r.Request;
      // The policy may change while the connection lasts: asked per request. The gate sees every
      // request, whatever the policy, to follow a SASL exchange.
      const bool enforcing = client.PolicyEnabled();
      bool refuse = gate.Refuse(r) && enforcing;
      if (refuse) {
        // Under an enforcing policy a request we could not read may name topics the rule check
        // never saw: it is refused, and the client's side of the connection ends.
        klog.Warn("Refusing undecodable kafka request %s: %s", addr,
                  util::gofmt("key %d version %d correlation %d size %d", r.APIKey, r.APIVersion,
                              r.RequestID, r.Request ? r.Request->size() : 0));
        hooks.Event(false, parser.GetProtocolAuthMessage(), InfoOf(r, {}));
        failed = true;
        break;
      }
      if (!denied.empty() && !enforcing) {
        hooks.Event(false, parser.GetProtocolAuthMessage(), InfoOf(r, Names(denied)));
      } else if (!denied.empty()) {
        auto spliced = parser.SpliceUnauthQueries(&r, denied);
        if (spliced.err) {
          klog.Error("Error in splicing unauth queries %s: %v %v %s", addr, r.RequestID,
                     Names(denied), spliced.err.What());
          hooks.Event(false, parser.GetProtocolAuthMessage(), InfoOf(r, Names(denied)));
          failed = true;
          break;
        }
        int64_t n = count + 1;
        klog.Info("Inserting into pcSync %s req: %d count: %d", addr, r.RequestID, n);
        klog.Info("Splicing out unauthorized topics from request %s %s %d: %v", addr, r.QueryType,
                  r.RequestID, Names(denied));
        hooks.Event(false, parser.GetProtocolAuthMessage(), InfoOf(r, Names(denied)));
        out = spliced.value;
        // Before the broker can answer; a request without an answer has nothing to rewrite.
        if (!Unanswered(r)) sync.AppendUnauth(denied, r, n);
      } else if (opts.requestLevelEvents) {
        hooks.Event(true, "Authorized", InfoOf(r, r.QueryResources));
      }
      if (!Unanswered(r)) ++count;
      std::error_code ec;
      size_t written = out ? kafka.Write(*out, ec) : 0;
      if (ec) {
        klog.Error("ToKafka io.Copy(kafka, r) %s err %s: written=%d: authReq=%+v", addr,
                   ec.message(), written, util::gofmt("%d bytes", out->size()));
        failed = true;
        break;
      }
    }
  }
  if (!failed) {
    klog.Info("Request channel is closed: %s", addr);
    reader.join();
    if (readerErr) {
      klog.Error("GetQueryRequestData %s err: %s", addr, readerErr.What());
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
  log::Logger& klog = opts.kafkaLog ? *opts.kafkaLog : log::Main();
  const std::string addr = client.RemoteAddr();
  if (addr.empty()) log::Error("Unknown client address for kafka connection");

  KParserInfo parser;
  ResponseQueue records(10);
  util::Error readerErr;
  std::thread reader([&] { readerErr = parser.GetResponseData(kafka, records); });
  std::optional<PCShareInfo> held;
  int64_t count = 0;
  bool failed = false;

  while (!failed) {
    auto list = records.recv();
    if (!list.ok) break;
    for (auto& s : list.value) {
      if (!held) held = sync.RemoveFirstUnauth();
      int64_t m = ++count;
      std::shared_ptr<const std::string> out = s.Response;
      bool paired = held && held->Counter == m;
      if (paired) {
        if (held->Qreq.RequestID != s.ResponseID) {
          klog.Warn(
              "Weird...Correlation IDs %s req: %d resp: %d don't match although counters "
              "match: %d!!",
              addr, held->Qreq.RequestID, s.ResponseID, m);
          klog.Warn("Closing connection from kafka abruptly! %s", addr);
          failed = true;
          break;
        }
        auto rewritten = parser.InsertUnauthorizedResponse(&s, &held->Qreq, held->UnauthQRs);
        if (rewritten.err) {
          klog.Warn(rewritten.err, ": Error inserting unauth response!", addr);
        } else if (rewritten.value) {
          out = rewritten.value;
        }
      }
      std::error_code ec;
      size_t written = client.Write(*out, ec);
      if (ec) {
        klog.Error("%d. FromKafka io.Copy(conn, r) %s err %s: written=%d: resp=%+v", paired ? 2 : 1,
                   addr, ec.message(), written, util::gofmt("%d bytes", out->size()));
        failed = true;
        break;
      }
      if (paired) held.reset();
    }
  }
  if (!failed) {
    klog.Info("Response channel is closed: %s", addr);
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
