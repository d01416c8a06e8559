// The sender of one connection: batches, keepalives, the resync exchange and the write itself.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "l7http/logtext.h"
#include "log/log.h"
#include "parapet/link.h"
#include "util/random.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::parapet {

using util::Recv;

// The sender's watchdog, one for the sender's life: each iteration kicks it for a new period,
// and the sender's end closes its queue.
struct ParapetLink::Iteration {
  Iteration(util::Clock& clock, util::Duration period) {
    util::StartTask("parapetClientWatchDog", [&clock, period, kick = watchdogKick] {
      parapetClientWatchDog(clock, period, kick);
    });
  }
  ~Iteration() { watchdogKick->close(); }
  Iteration(const Iteration&) = delete;
  Iteration& operator=(const Iteration&) = delete;

  // A new period. A full queue already holds kicks that start one.
  void Kick() { watchdogKick->try_send(false); }

 private:
  // Room for a few kicks, so that a kick never waits for the watchdog.
  const util::ChanPtr<bool> watchdogKick = util::MakeChan<bool>(4);
};

namespace {

// A link ID as the kernel writes it: hexadecimal, 64 bits.
bool ParseLinkID(const std::string& s, uint64_t& id) {
  if (s.empty() || s.size() > 16) return false;
  id = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    id = id << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// Asks for a record's lines ahead of its encoding, so that a chunk's cache misses overlap.
template <class T>
void PrefetchRecord(const T& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  for (size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + sizeof(T) - 1);  // the last line, when the record does not start one
}

// Asks for the texts of a link record that live outside it (those longer than the room inside a
// text), which its encoding copies: read one after another, each would be a miss of its own.
void PrefetchTexts(const common::LinksInfo& l) {
  using Members = boost::describe::describe_members<common::LinksInfo, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(l.*D.pointer)>, std::string>) {
      const std::string& s = l.*D.pointer;
      if (s.size() > kInlineText) __builtin_prefetch(s.data());
    }
  });
}

// Writes every task's stack to the log, one line each, then "EOF".
void LogTaskStacks() {
  int fds[2];
  if (::pipe(fds) != 0) {
    log::Error("failed to write the stack traces: %s", std::strerror(errno));
    return;
  }
  util::StartTask("parapetClientWatchDog stacks", [w = fds[1]] {
    std::string dump = util::DumpTasks();
    for (std::string_view left = dump; !left.empty();) {
      ssize_t n = ::write(w, left.data(), left.size());
      if (n <= 0) {
        log::Error("failed to write the stack traces: %s", std::strerror(errno));
        break;
      }
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(w);
  });
  if (FILE* r = ::fdopen(fds[0], "r")) {
    std::string line;
    for (int c; (c = std::fgetc(r)) != EOF;) {
      if (c != '\n' && line.size() < 64 * 1024) {
        line.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        log::Error("%s", line);
        line.clear();
      }
    }
    if (!line.empty()) log::Error("%s", line);
    std::fclose(r);
  } else {
    ::close(fds[0]);
  }
  log::Info("EOF");
}

}  // namespace

void parapetClientWatchDog(util::Clock& clock, util::Duration period,
                           util::ChanPtr<bool> watchdogKick) {
  if (!watchdogKick) return;
  std::unique_ptr<util::Timer> timer = clock.NewTimer(period);
  for (;;) {
    bool fired = false, end = false;
    util::Select(Recv(timer->C, [&] { fired = true; }),
                 Recv(watchdogKick, [&](bool v, bool ok) { end = v || !ok; }));
    if (end) return;
    if (!fired) {
      timer->Reset(period);
      continue;
    }
    log::Error("Parapet client watchdog fired!");
    LogTaskStacks();
    // Quiet until the sender's next kick: a stuck iteration is reported once, and a kick sent
    // while the report was being written still starts the next period.
    const auto next = watchdogKick->recv();
    if (!next.ok || next.value) return;
    timer->Reset(period);
  }
}

void ParapetLink::parapetConnectionSender(SenderArgs a) {
  if (!a.conn || !a.enc || !a.batchQueue || !a.closeNotifyCh) return;
  log::Info("started Parapet connection sender");
  const util::Duration W = HeartbeatPeriod(a.T);
  std::unique_ptr<util::Timer> heartbeat = clock_.NewTimer(W);
  std::unique_ptr<util::Ticker> keepalive = clock_.NewTicker(env_.timing.keepalive);

  bool forgotten = false;
  Iteration it(clock_, W);
  for (;;) {
    enum { kClosed, kKeepalive, kHeartbeat, kBatch } which = kClosed;
    Batch batch;
    util::SetTaskState("sending to Parapet");
    util::Select(Recv(a.closeNotifyCh, [&] { which = kClosed; }),
                 Recv(keepalive->C, [&] { which = kKeepalive; }),
                 Recv(heartbeat->C, [&] { which = kHeartbeat; }), Recv(a.batchQueue, [&](Batch b) {
                   which = kBatch;
                   batch = std::move(b);
                 }));
    util::Error err;
    switch (which) {
      case kClosed:
        log::Info(
            "Parapet connection sender is returning because Parapet connection receiver closed "
            "the connection");
        forgotten = true;
        break;
      case kKeepalive:
        log::Info("sending keepalive to Parapet");
        err = sendToParapet({NewMessage(MsgKind::KeepAlive)}, a, it);
        if (!err) log::Info("sent keepalive to Parapet");
        break;
      case kHeartbeat:
        log::Info("Parapet connection sender heartbeat");
        break;
      case kBatch:
        if (!batch.empty()) err = sendToParapet(std::move(batch), a, it);
        break;
    }
    if (err) log::Error("Parapet connection sender closing connection: %s", err.What());
    if (forgotten || err) break;
    heartbeat->Reset(W);
    it.Kick();
  }
  if (!forgotten) {
    log::Info("Parapet client sender closing connection");
    a.conn->Close();
    a.closeNotifyCh->try_send(true);
  }
}

util::Error ParapetLink::sendToParapet(Batch batch, const SenderArgs& a, Iteration& it) {
  if (!a.conn || !a.enc) return util::Error("nil pointer argument");
  if (batch.size() == 1 && batch[0] && KindOf(*batch[0]) == MsgKind::ResyncRequest) {
    auto state = resyncExchange(batch, a, it);
    if (state.err) return state.err;
    batch = std::move(state.value);
  }
  batch = extendForParapet(std::move(batch), a.publicIP);
  for (size_t at = 0; at < batch.size(); at += kChunkSize) {
    const Messages chunk(batch.data() + at, std::min(kChunkSize, batch.size() - at));
    bool resyncDone = false, lines = false;
    if (auto err = writeChunk(chunk, a, a.T, &resyncDone, &lines)) return err;
    if (resyncDone) {
      util::SetTaskState("posting ResyncDone");
      a.statusChan->send("ResyncDone");
    }
    if (lines) parapetPrintMsgs(chunk);
  }
  return {};
}

util::Error ParapetLink::writeChunk(Messages chunk, const SenderArgs& a, util::Duration deadline,
                                    bool* resyncDone, bool* lines) {
  // The chunk's messages as they go out, held by the batch (or by `made`, for the copies the
  // check of discarded links makes): the list is encoded from them, not from copied references.
  std::vector<const common::NodeKeepMessage*> value;
  value.reserve(chunk.size());
  std::vector<MessagePtr> made;
  LinkManager& lm = client_.lm();
  // Link messages have a line of their own only at the debug level: a chunk of them alone is not
  // walked again for its lines after the write.
  const bool linkLines = log::Main().Enabled(log::Level::Debug);
  for (const auto& m : chunk) {
    if (!m) continue;
    const MsgKind kind = KindOf(*m);
    if (lines && (kind != MsgKind::LinksInfo || linkLines)) *lines = true;
    if (kind == MsgKind::DiscardLinks) {
      auto fresh = std::make_shared<common::NodeKeepMessage>(*m);
      fresh->DiscardLinks.clear();
      for (const auto& id : m->DiscardLinks) {
        uint64_t n;
        if (ParseLinkID(id, n) && !lm.Exists(n)) fresh->DiscardLinks.push_back(id);
      }
      value.push_back(fresh.get());
      made.push_back(std::move(fresh));
      continue;
    }
    if (kind == MsgKind::ResyncDone && resyncDone) *resyncDone = true;
    value.push_back(m.get());
  }
  util::SetTaskState("writing to Parapet");
  {
    // Link records are shared with the registry: their fields are read under its lock, which is
    // released before the write.
    std::shared_lock lk(lm.LinkMutex());
    // A chunk's messages and records are seldom in the cache: while one is encoded, the messages
    // a few places on are asked for, then their records, then the texts those hold, each step
    // with the addresses the one before brought in.
    constexpr size_t kMessageAhead = 12, kRecordAhead = 8, kTextsAhead = 4;
    const size_t n = value.size();
    auto ahead = [&](size_t i) {
      if (i + kMessageAhead < n) PrefetchRecord(*value[i + kMessageAhead]);
      if (i + kRecordAhead < n) {
        if (const auto* l = value[i + kRecordAhead]->LinksInfo.get()) PrefetchRecord(*l);
      }
      if (i + kTextsAhead < n) {
        if (const auto* l = value[i + kTextsAhead]->LinksInfo.get()) PrefetchTexts(*l);
      }
    };
    for (size_t i = 0; i < std::min(n, kMessageAhead); i++) {
      if (i < kRecordAhead) {
        if (const auto* l = value[i]->LinksInfo.get()) PrefetchRecord(*l);
      }
      PrefetchRecord(*value[i]);
    }
    for (size_t i = 0; i < std::min(n, kTextsAhead); i++) {
      if (const auto* l = value[i]->LinksInfo.get()) PrefetchTexts(*l);
    }
    auto at = [&](size_t i) -> const common::NodeKeepMessage& { return *value[i]; };
    if (auto err = a.enc->StageList<common::NodeKeepMessages>(n, at, ahead)) return err;
  }
  a.conn->SetWriteDeadline(Conn::In(deadline));
  return a.enc->Flush();
}

util::Result<Batch> ParapetLink::resyncExchange(const Batch& request, const SenderArgs& a,
                                                Iteration& it) {
  for (;;) {
    if (auto err = writeChunk(request, a, a.T, nullptr, nullptr)) return {{}, err};
    parapetPrintMsgs(request);
    it.Kick();
    std::string reply;
    bool timedOut = false;
    {
      std::unique_ptr<util::Timer> wait = clock_.NewTimer(a.T);
      util::SetTaskState("waiting for ResyncAllow/ResyncDeny");
      util::Select(Recv(a.resyncReplyCh, [&](std::string r) { reply = std::move(r); }),
                   Recv(wait->C, [&] { timedOut = true; }));
    }
    if (timedOut) return {{}, util::Error("Timed out waiting for Parapet ResyncAllow/ResyncDeny")};
    it.Kick();
    if (reply == "ResyncDeny") {
      log::Info("Resync Denied. Waiting to retry");
      util::SetTaskState("waiting to ask for a resync again");
      clock_.Sleep(3s + util::Duration(util::Random::Global().Below(
                            std::chrono::duration_cast<util::Duration>(4s).count())));
      continue;
    }
    if (reply == "ResyncAllow") {
      log::Info("Resync Allowed");
      return {resyncState(), {}};
    }
    return {{}, util::Error("Connection Closed")};
  }
}

Batch ParapetLink::resyncState() {
  Batch state;
  LinkManager& lm = client_.lm();
  auto containers = client_.cm().AllContainers();
  log::Info("Resync sending %d current containers to Parapet", containers.size());
  for (const auto& c : containers) {
    if (!c) continue;
    auto reported = c->Reported();
    if (!reported) continue;
    if (lm.IgnoreLinks(reported->ContainerName)) {
      log::Info("suppressing container name=%s", reported->ContainerName);
      continue;
    }
    auto m = NewMessage(MsgKind::ContainerEventsInfo);
    m->ContainerEventsInfo = reported;
    state.push_back(std::move(m));
    log::Info("Resync sending container ID=%s, container name=%s", reported->ContainerID,
              reported->ContainerName);
  }
  lm.UnSilenceAll();
  std::vector<std::string> silence;
  for (const auto& link : lm.GetAll()) {
    if (!link) continue;
    auto s = client_.suppressLink(*link);
    if (s.suppress) {
      if (s.silence) silence.push_back(link->LinkID);
      continue;
    }
    std::string type, id;
    bool srcMissing, destMissing;
    {
      std::shared_lock lk(lm.LinkMutex());
      type = link->Type;
      id = link->LinkID;
      srcMissing = link->SrcIP.empty() || link->SrcID.empty();
      destMissing = link->DestIP.empty() || link->DestID.empty();
    }
    if (type == "CONNECT" && srcMissing) {
      log::Debug("Not sending unresolved link %s", id);
      continue;
    }
    if (type == "ACCEPT" && destMissing) {
      log::Debug("not sending unresolved link %s", id);
      continue;
    }
    auto m = NewMessage(MsgKind::LinksInfo);
    m->LinksInfo = link;
    state.push_back(std::move(m));
  }
  // Silenced on one task of their own (the registry's lock may be held by whoever reports a
  // link), not a task each: an ignored container can have thousands of links.
  if (!silence.empty()) {
    util::StartTask("Silence", [&lm, ids = std::move(silence)] { lm.Silence(ids); });
  }
  for (const auto& tls : client_.certMan().GetAll()) {
    auto m = NewMessage(MsgKind::TLSInfo);
    m->TLSInfo = tls;
    state.push_back(std::move(m));
  }
  state.push_back(NewMessage(MsgKind::ResyncDone));
  return state;
}

void ParapetLink::parapetPrintMsgs(Messages chunk) {
  LinkManager& lm = client_.lm();
  const bool debug = log::Main().Enabled(log::Level::Debug);
  for (const auto& m : chunk) {
    if (!m) continue;
    switch (KindOf(*m)) {
      case MsgKind::CASignReqInfo:
        if (m->CASignInfo) log::Info("sent CASignReqInfo to Parapet: %#v", *m->CASignInfo);
        break;
      case MsgKind::LinkStatsInfo:
        if (const auto* s = m->LinkStatsInfo.get()) {
          // The query's type and resource are a request's method and path, as the kernel's
          // classifier or the HTTP layer took them.
          if (debug) {
            log::Debug("sent to Parapet: QUERY: %s %s, TPUT: %f, RESP: %f, LINK: %s",
                       l7http::TextForLog(s->QueryType), l7http::TextForLog(s->QueryResource),
                       s->Tput, s->RTimeMean, s->LinkID);
          }
        }
        break;
      case MsgKind::ResyncRequest:
      case MsgKind::ResyncDone:
        log::Info("sent %s to Parapet", m->MsgType);
        break;
      case MsgKind::SecurityEventsInfo:
        if (m->SecurityEventsInfo) {
          common::SecurityEventsInfo copy = *m->SecurityEventsInfo;
          log::Info("sent security event to Parapet: %+v", copy);
        }
        break;
      case MsgKind::ContainerEventsInfo:
        if (m->ContainerEventsInfo)
          log::Info("sent container info to Parapet: %#v", *m->ContainerEventsInfo);
        break;
      case MsgKind::TLSInfo:
        if (m->TLSInfo) log::Debug("sent sniffed TLS info to Parapet: %#v", *m->TLSInfo);
        break;
      case MsgKind::LinksInfo:
        if (m->LinksInfo && debug) {
          std::shared_lock lk(lm.LinkMutex());
          const auto& l = *m->LinksInfo;
          log::Debug(
              "sent link info to Parapet: link %s, SrcID %s, SrcName %s, SrcIP %s, DestID %s, "
              "DestIP %s, DestPort %d L7Proto %s Type %s Hostname %s",
              l.LinkID, l.SrcID, l.SrcName, l.SrcIP, l.DestID, l.DestIP, l.DestPort, l.L7Protocol,
              l.Type, l.Hostname);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace nk::parapet
