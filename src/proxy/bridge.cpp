#include "proxy/bridge.h"

#include <atomic>
#include <chrono>

#include "log/writers.h"
#include "util/select.h"

namespace nk::proxy {
namespace {

// How often a sender waiting on a busy side checks that a handler still runs.
constexpr std::chrono::milliseconds kHandlerCheck(100);

std::string_view Trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string String(UserProxyMsgType t) {
  static constexpr std::string_view kNames[] = {
      "DUMMY_USER_PROXY_MSG_TYPE",
      "USER_PROXY_CERT_INFO",
      "USER_PROXY_DELETE_CERT_INFO",
      "USER_PROXY_SECURITY_POLICIES_INFO",
      "USER_PROXY_SECURITY_DELETE_MESSAGE_INFO",
      "USER_PROXY_POLICY_IP_INFO",
      "USER_PROXY_DUMP",
      "USER_PROXY_NAMEROLES_INFO",
      "MAX_SIZE_USER_PROXY_MSG_TYPE",
  };
  if (t >= 0 && t < int64_t(std::size(kNames))) return std::string(kNames[t]);
  return "UserProxyMsgType(" + std::to_string(int64_t(t)) + ")";
}

template <class T>
bool ProxyQueues::Deliver(int side, const util::ChanPtr<T>& ch, T v, std::string_view what) const {
  for (;;) {
    if (ended_ && !HandlerRunning(side)) {
      if (!dropping_[side].exchange(true)) {
        log::Error("proxy %s side is not running: dropping %s until it runs",
                   side == kClientSide ? "client" : "server", what);
      }
      return false;
    }
    if (util::Select(util::Send(ch, v), util::Timeout(kHandlerCheck)) == 0) {
      if (dropping_[side].exchange(false)) {
        log::Info("proxy %s side is running again", side == kClientSide ? "client" : "server");
      }
      return true;
    }
  }
}

bool ProxyQueues::Send(int side, UserProxyInfoPtr rec) const {
  return Deliver(side, proxyDataChan[side], std::move(rec), "control records");
}

bool ProxyQueues::SendCA(int side, CACertPtr ca) const {
  return Deliver(side, cacertChan[side], std::move(ca), "CA certificates");
}

void sendProxyServerPolicy(const ProxyQueues& q,
                           std::shared_ptr<const common::SecurityPoliciesInfo> policy) {
  auto rec = std::make_shared<UserProxyInfo>();
  rec->MsgType = proxy::USER_PROXY_SECURITY_POLICIES_INFO;
  rec->SecurityPoliciesInfo = std::move(policy);
  q.Send(kServerSide, std::move(rec));
}

void sendProxyServerDeletePolicy(const ProxyQueues& q, const std::string& policyID) {
  if (policyID.empty()) return;
  log::Info("PCTRL forwarding delete policy ID=%s to proxy", policyID);
  auto del = std::make_shared<common::SecurityDeleteMessageInfo>();
  del->DelType = common::POLICY_TYPE;
  del->PolicyID = policyID;
  auto rec = std::make_shared<UserProxyInfo>();
  rec->MsgType = proxy::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO;
  rec->SecurityDeleteMessageInfo = std::move(del);
  q.Send(kServerSide, std::move(rec));
}

namespace {
// Set while posts fail for want of room, so that the loss is logged once per run.
std::atomic<bool> eventChanFull{false};
// The bytes of an event's body that its line shows; the rest is counted.
constexpr size_t kShownEventJSON = 4 * 1024;
}  // namespace

void sendSecEvent(const util::ChanPtr<SecEventPtr>& eventChan, const SecEventPtr& secEvent,
                  bool lines) {
  if (!eventChan || !secEvent) {
    log::Error("nil arg: eventChan or secEvent");
    return;
  }
  if (eventChan->try_send(secEvent)) {
    eventChanFull.store(false);
    if (lines && secEvent->EventJSON.size() > kShownEventJSON) {
      common::SecurityEventsInfo shown = *secEvent;
      shown.EventJSON.resize(kShownEventJSON);
      shown.EventJSON +=
          util::gofmt("...(%d more bytes)", secEvent->EventJSON.size() - kShownEventJSON);
      log::Info("Generated security event %#v", shown);
    } else if (lines) {
      log::Info("Generated security event %#v", *secEvent);
    }
    return;
  }
  if (!eventChanFull.exchange(true))
    log::Info("Failed to generate security event, eventChan is full");
}

std::string concatPEMs(std::string_view cert, std::string_view chain) {
  cert = Trimmed(cert);
  chain = Trimmed(chain);
  if (cert.empty()) return "";
  std::string out(cert);
  out += '\n';
  if (!chain.empty()) {
    out += chain;
    out += '\n';
  }
  return out;
}

util::Result<std::shared_ptr<log::Logger>> kafkaLogger(const std::string& dir,
                                                       const std::string& fileLogLevel, int sizeMB,
                                                       int backups) {
  std::string path = dir + "/kafka.log";
  if (auto err = log::ProbeFile(path)) {
    log::Error("failed to open log file %s: %s", path, err.What());
    return {nullptr, err};
  }
  log::Level level = fileLogLevel == "DEBUG"  ? log::Level::Debug
                     : fileLogLevel == "WARN" ? log::Level::Warning
                     : fileLogLevel == "ERR"  ? log::Level::Error
                                              : log::Level::Info;
  auto logger = std::make_shared<log::Logger>();
  auto file = std::make_shared<log::RotatingFile>(path, int64_t(sizeMB) * 1024 * 1024, backups,
                                                  std::chrono::hours(24 * 28));
  logger->AddFilter("kafkafile", level,
                    std::make_shared<log::IOWriterLogger>(file, log::kFileFormat));
  return {logger, {}};
}

}  // namespace nk::proxy
