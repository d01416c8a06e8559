#include "proxy/events.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "common/gotime.h"
#include "common/jsonform.h"
#include "l7http/logtext.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::proxy {

namespace {

// The roles as an event's key shows them (the formatter's %v), kept on each thread for the last
// roles it formatted: a connection's every request has the same ones, and formatting a list of
// records costs more than comparing it.
const std::string& KeyRolesText(const std::vector<common::NameVersionIDInfo>& roles) {
  thread_local std::vector<common::NameVersionIDInfo> last;
  thread_local std::string text = util::gofmt("%v", last);
  if (roles != last) {
    text = util::gofmt("%v", roles);
    last = roles;
  }
  return text;
}

std::string ThisHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t UnixNanosAt(util::Clock::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string TimeText(util::Clock::Time t) {
  const int64_t ns = UnixNanosAt(t);
  return common::Time::UnixUTC(ns / 1'000'000'000, int32_t(ns % 1'000'000'000)).String();
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

util::Result<AccessEventSettings> AccessEventSettingsFrom(const cfg::Config& c) {
  if (c.AccessEventCreditsInterval <= util::Duration::zero())
    return {{},
            util::Error(util::gofmt("access_event_credits_interval %v must be positive",
                                    c.AccessEventCreditsInterval))};
  if (c.AccessEventCreditsMax < 0)
    return {{},
            util::Error(util::gofmt("access_event_credits_max %d must not be negative",
                                    c.AccessEventCreditsMax))};
  AccessEventSettings s;
  s.keyLimiting = c.AccessEventKeyLimiting;
  s.keyExpiration = c.AccessEventKeyExpiration;
  s.creditsLimiting = c.AccessEventCreditsLimiting;
  s.creditsMax = c.AccessEventCreditsMax;
  s.creditsInterval = c.AccessEventCreditsInterval;
  s.creditsPerInterval = c.AccessEventCreditsPerInterval;
  return {s, {}};
}

// ---- State

AccessEvents::AccessEvents(AccessEventSettings s, util::Clock& clock)
    : s_(s), clock_(clock), hostname_(ThisHostname()), credits_(s.creditsMax) {}

AccessEvents::~AccessEvents() {
  stop_->close();
  if (tasks_.joinable()) tasks_.join();
}

void AccessEvents::InitAccessEvents() {
  std::call_once(started_, [this] {
    if (s_.creditsInterval <= util::Duration::zero()) {
      // AccessEventSettingsFrom refuses such settings; never a spinning timer.
      log::Error("PROXY access events: credit interval %v is not positive", s_.creditsInterval);
      return;
    }
    auto sweep = clock_.NewTicker(kAccessEventSweep);
    auto credit = clock_.NewTicker(s_.creditsInterval);
    tasks_ = std::thread([this, sweep = std::move(sweep), credit = std::move(credit)] {
      for (bool run = true; run;) {
        util::Select(util::Recv(sweep->C, [&] { accessEventRemoveExpired(); }),
                     util::Recv(credit->C, [&] { ProduceCredits(); }),
                     util::Recv(stop_, [&] { run = false; }));
      }
    });
  });
}

bool AccessEvents::accessEventExpired(const std::string& key) const {
  if (key.empty()) return false;
  const auto now = clock_.Now();
  uint64_t removed;
  const std::optional<util::Clock::Time> expiry = KeyExpiry(key, removed);
  return !expiry || now > *expiry;
}

std::optional<util::Clock::Time> AccessEvents::KeyExpiry(const std::string& key,
                                                         uint64_t& removed) const {
  // Read first: a sweep after it is seen by whoever compares it later.
  removed = removed_.load(std::memory_order_acquire);
  std::shared_lock lk(keysMu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

bool AccessEvents::accessEventRecord(const std::string& key, bool lines) {
  const auto expiry = clock_.Now() + s_.keyExpiration;
  {
    std::unique_lock lk(keysMu_);
    auto it = keys_.find(key);
    const size_t bytes = key.size() + kAccessEventKeyOverhead;
    if (it != keys_.end()) {
      it->second = expiry;
    } else if (keys_.size() < kAccessEventMaxKeys && keyBytes_ + bytes <= kAccessEventMaxKeyBytes) {
      keys_.emplace(key, expiry);
      keyBytes_ += bytes;
    } else {
      return false;
    }
  }
  if (lines) {
    log::Info("Recorded access event key %s with expiry %v", l7http::TextForLog(key),
              TimeText(expiry));
  }
  return true;
}

void AccessEvents::accessEventRemoveExpired() {
  const auto now = clock_.Now();
  std::vector<std::string> gone;
  {
    std::unique_lock lk(keysMu_);
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (now > it->second) {
        keyBytes_ -= it->first.size() + kAccessEventKeyOverhead;
        gone.push_back(it->first);
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
    if (!gone.empty()) removed_.fetch_add(1, std::memory_order_release);
  }
  const size_t shown = std::min(gone.size(), kAccessEventSweepLines);
  for (size_t i = 0; i < shown; i++)
    log::Info("Removed expired access event key %s", l7http::TextForLog(gone[i]));
  if (gone.size() > shown) {
    log::Info("Removed %d more expired access event keys (lines for at most %d)",
              gone.size() - shown, kAccessEventSweepLines);
  }
}

void AccessEvents::ProduceCredits() {
  int64_t now;
  {
    std::unique_lock lk(creditMu_);
    credits_ = std::min(credits_ + s_.creditsPerInterval, s_.creditsMax);
    now = credits_;
  }
  log::Info("Produced access events credit: %d", now);
}

bool AccessEvents::consumeAccessEventsCredit(bool lines) {
  if (!s_.creditsLimiting) return true;
  return consumeCredit(lines);
}

bool AccessEvents::consumeCredit(bool lines) {
  int64_t left;
  {
    std::unique_lock lk(creditMu_);
    if (credits_ <= 0) return false;
    left = --credits_;
  }
  if (lines) log::Info("Consumed access events credit: %d", left);
  return true;
}

int64_t AccessEvents::Credits() const {
  std::shared_lock lk(creditMu_);
  return credits_;
}

void AccessEvents::saveImportantAccessEvent(SecEventPtr ev) {
  std::unique_lock lk(savedMu_);
  saved_ = std::move(ev);
}

SecEventPtr AccessEvents::unsaveImportantAccessEvent() {
  std::unique_lock lk(savedMu_);
  return std::exchange(saved_, nullptr);
}

bool AccessEvents::importantAccessEventSaved() const {
  std::shared_lock lk(savedMu_);
  return saved_ != nullptr;
}

// ---- Access events

void AccessEvents::EventAuth(const EventQueue& q, const QVNConn* c, const std::string& msg,
                             const common::RequestInfo* req, const common::AccessTrustScoreInfo* ts,
                             bool lines, RepeatMemo* repeat) {
  if (ContainsNoCase(msg, "no attached policy")) return;
  eventAccessCommon(true, q, c, msg, req, ts, lines, repeat);
}

namespace {

// "host:port", "[v6]:port", or a bare address (a bare IPv6 one has colons but no port): the host
// and the port, views of addr.
std::pair<std::string_view, std::string_view> HostAndPort(std::string_view addr) {
  std::string_view host = addr, port;
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.starts_with("[") && colon > 0 && host[colon - 1] == ']') {
      port = host.substr(colon + 1);
      host = host.substr(1, colon - 2);
    } else if (host.find(':') == colon) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  return {host, port};
}

}  // namespace

bool AccessEvents::RepeatMemo::Repeats(const QVNConn* c, bool authorized) const {
  return conn_ == c && authorized_ == authorized && c->PolicyIs(policyVersion_, policyID_);
}

bool AccessEvents::RepeatFiltered(bool authorized, const QVNConn& c, const RepeatMemo& repeat,
                                  bool lines) const {
  // The key map decides, as for a key made anew: only the making is saved, and the reading of
  // the map while the expiry read last has not passed and no key has left the map since.
  if (!s_.keyLimiting || !repeat.Repeats(&c, authorized)) return false;
  const auto now = clock_.Now();
  if (now > repeat.expiry_ || removed_.load(std::memory_order_acquire) != repeat.sweeps_) {
    uint64_t removed;
    const std::optional<util::Clock::Time> expiry = KeyExpiry(repeat.key_, removed);
    if (!expiry || now > *expiry) return false;
    repeat.expiry_ = *expiry;
    repeat.sweeps_ = removed;
  }
  if (lines && log::Main().Enabled(log::Level::Info)) {
    const auto [host, port] = HostAndPort(c.ClientAddr);
    log::Info("Filtered out unexpired access event: %s client %s:%s",
              l7http::TextForLog(repeat.key_), host, port);
  }
  return true;
}

bool AccessEvents::Repeated(bool authorized, const QVNConn& c, const std::string& msg,
                            const RepeatMemo& repeat, bool lines) const {
  if (authorized && ContainsNoCase(msg, "no attached policy")) return true;
  return RepeatFiltered(authorized, c, repeat, lines);
}

void AccessEvents::eventAccessCommon(bool authorized, const EventQueue& q, const QVNConn* c,
                                     const std::string& msg, const common::RequestInfo* req,
                                     const common::AccessTrustScoreInfo* ts, bool lines,
                                     RepeatMemo* repeat) {
  if (!q || !c) {
    log::Error("Invalid nil argument: eventChan or QVNc");
    return;
  }
  const std::string_view action = authorized ? "authorized" : "unauthorized";
  // The device's fields, when the request has them, are part of the key.
  const bool byDevice = req && req->DeviceInfo;
  if (repeat && !byDevice && RepeatFiltered(authorized, *c, *repeat, lines)) return;
  // The client's name without the first "Sorvel Client " its certificate carries, as the text
  // before and after it, and its address: views of the record's own, which outlives the call.
  std::string_view clientID = c->ClientCN, clientRest;
  if (const size_t p = clientID.find("Sorvel Client "); p != std::string_view::npos) {
    clientRest = clientID.substr(p + 14);
    clientID = clientID.substr(0, p);
  }
  const auto [host, port] = HostAndPort(c->ClientAddr);
  const int64_t policyVersion = c->PolicyVersion();
  const std::string policyID = c->PolicyID();

  // An event the key limit filters out is not built: a connection's requests repeat their key.
  bool keyKept = true;
  if (s_.keyLimiting) {
    // action,host,client,roles,container,address,version,policy: a connection's every request
    // makes it, so it is written in one pass into a buffer the thread keeps.
    thread_local std::string key;
    char version[24];
    const char* versionEnd = std::to_chars(version, version + sizeof version, policyVersion).ptr;
    // Each part after a comma but the client name's rest, which continues it.
    const std::pair<std::string_view, bool> parts[] = {
        {host, true},
        {clientID, true},
        {clientRest, false},
        {KeyRolesText(c->ClientRoles), true},
        {c->ServerContainerID, true},
        {c->ServerAddress, true},
        {std::string_view(version, size_t(versionEnd - version)), true},
        {policyID, true}};
    size_t size = action.size();
    for (const auto& [part, comma] : parts) size += comma + part.size();
    key.resize(size);
    char* out = std::copy(action.begin(), action.end(), key.data());
    for (const auto& [part, comma] : parts) {
      if (comma) *out++ = ',';
      out = std::copy(part.begin(), part.end(), out);
    }
    if (req && req->DeviceInfo) {
      if (!req->DeviceInfo->Email.empty()) key += util::gofmt(",%v", req->DeviceInfo->Email);
      if (!req->DeviceInfo->DeviceID.empty()) key += "," + req->DeviceInfo->DeviceID;
    }
    const auto now = clock_.Now();
    uint64_t removed;
    if (const std::optional<util::Clock::Time> expiry = KeyExpiry(key, removed);
        expiry && !(now > *expiry)) {
      if (repeat && !byDevice)
        *repeat = RepeatMemo(c, authorized, policyVersion, policyID, key, *expiry, removed);
      if (lines && log::Main().Enabled(log::Level::Info)) {
        log::Info("Filtered out unexpired access event: %s client %s:%s", l7http::TextForLog(key),
                  host, port);
      }
      return;
    }
    // A key the full map cannot keep: its repeats are not filtered, so the event needs a credit
    // even where credits are off, lest every repeat go to the controller.
    keyKept = accessEventRecord(key, lines);
  }

  const PolicyPtr pol = c->PolicyObj();
  auto ev = std::make_shared<common::SecurityEventsInfo>();
  ev->Timestamp = UnixNanosAt(clock_.Now());
  ev->EventType = "access";
  ev->EventAction = std::string(action);
  ev->ServiceID = c->ServiceID;
  ev->ServiceName = c->ServiceName;

  common::ServiceAccessInfo sa;
  sa.ConnectionID = c->ConnectionID;
  (sa.SourceData.ContainerID = clientID) += clientRest;
  sa.SourceData.ContainerName = c->ClientName;
  sa.SourceData.IPAddr = c->ClientAddr;
  sa.SourceData.Hostname = c->ClientHost;
  sa.DestData.ContainerID = c->ServerContainerID;
  sa.DestData.ContainerName = c->ServerContainerName;
  sa.DestData.ServiceID = c->ServiceID;
  sa.DestData.ServiceName = c->ServiceName;
  sa.DestData.IPAddr = c->ServerAddress;
  sa.DestData.Hostname = hostname_;
  sa.SNIData.NameRequested = c->FullServerName;
  sa.SNIData.NameMatched =
      c->WildcardServerName.empty() ? c->FullServerName : c->WildcardServerName;
  sa.Roles = c->ClientRoles;
  sa.Policy.Name = pol ? pol->Metadata.Name : "";
  sa.Policy.Version = policyVersion;
  sa.Policy.ID = policyID;
  sa.AccessLevel = req ? "l7resource" : "connection";
  if (c->UserDeviceInfo)
    sa.UserDevice = std::make_shared<common::UserDeviceInfo>(*c->UserDeviceInfo);
  if (req) sa.RequestData = *req;
  if (ts) sa.AccessTrustScoreInfo = std::make_shared<common::AccessTrustScoreInfo>(*ts);
  sa.AuthMessage = msg;
  sa.Enforced = c->PolicyEnabled();

  auto encode = [&](const SecEventPtr& e) {
    auto json = common::MarshalJSON(sa);
    if (json.err) {
      log::Error("%s", json.err.What());
      return false;
    }
    e->EventJSON = std::move(json.value);
    return true;
  };
  if (keyKept ? consumeAccessEventsCredit(lines) : consumeCredit(lines)) {
    SecEventPtr saved = unsaveImportantAccessEvent();
    if (authorized && saved) {
      if (lines) log::Info("Sending saved unauthorized access event");
      sendSecEvent(q, saved, lines);
      return;
    }
    if (lines) log::Info("Sending current access event");
    if (encode(ev)) sendSecEvent(q, ev, lines);
    return;
  }
  if (lines) log::Info("Filtered out access event due to no credit");
  if (authorized) return;
  if (importantAccessEventSaved()) {
    if (lines) log::Info("Skipping: another unauthorized access event is already saved");
    return;
  }
  if (!encode(ev)) return;
  saveImportantAccessEvent(ev);
  if (lines) log::Info("Saved unauthorized access event");
}

// ---- Trust scores

void TrustScoresPopulateApp(common::AccessTrustScoreInfo& ts, const std::string& serviceID,
                            util::Clock& clock) {
  ts.App = serviceID;
  ts.AppTS = 100;
  ts.AppTimestamp = UnixNanosAt(clock.Now());
}

namespace {

// The records of one key: `own` fills the kind's score and time, "External" the external fields.
void PopulateFrom(common::AccessTrustScoreInfo& ts, const tsm::TrustScoreMap* m,
                  const std::string& key, std::string_view kind, std::string& id, int32_t& score,
                  int64_t& at) {
  if (!m) return;
  auto recs = m->Get(key);
  if (recs.err || recs.value.empty()) return;
  id = key;
  for (const auto& r : recs.value) {
    if (!r) continue;
    if (r->TrustType == kind) {
      score = r->Score;
      at = r->LastUpdatedAt;
    } else if (r->TrustType == "External") {
      ts.ExtTS = r->Score;
      ts.ExtSource = r->ExtSource;
      ts.ExtReason = r->Reason;
    }
  }
}

}  // namespace

void TrustScoresPopulateDevice(common::AccessTrustScoreInfo& ts, const tsm::TrustScoreMap* m,
                               const std::string& deviceKey) {
  PopulateFrom(ts, m, deviceKey, "Device", ts.Device, ts.DeviceTS, ts.DeviceTimestamp);
}

void TrustScoresPopulateEndUser(common::AccessTrustScoreInfo& ts, const tsm::TrustScoreMap* m,
                                const std::string& email) {
  PopulateFrom(ts, m, email, "EndUser", ts.EndUser, ts.EndUserTS, ts.EndUserTimestamp);
}

common::AccessTrustScoreInfo GetTrustScores(const QVNConn& c, const tsm::TrustScoreMap* m,
                                            util::Clock& clock) {
  common::AccessTrustScoreInfo ts;
  ts.App = c.ServiceID;
  if (const auto& ud = c.UserDeviceInfo) {
    ts.Device = !ud->SerialNumber.empty() ? ud->SerialNumber : ud->DeviceID;
    ts.EndUser = ud->Email.empty() ? "" : ud->Email[0];
  }
  if (!ts.App.empty()) TrustScoresPopulateApp(ts, ts.App, clock);
  if (!ts.Device.empty()) TrustScoresPopulateDevice(ts, m, ts.Device);
  if (!ts.EndUser.empty()) TrustScoresPopulateEndUser(ts, m, ts.EndUser);
  return ts;
}

// ---- The HTTP layer's reports

void AuthHandler::AuthEvent(const std::string& msg, const common::AccessTrustScoreInfo* ts) {
  if (!authEnabled || !QVNc) return;
  QVNc->SetPolicyAuthorized(true);
  QVNc->SetPolicyAuthMsg(msg);
  if (events_) events_->EventAuth(eventChan, QVNc.get(), msg, nullptr, ts);
}

void AuthHandler::AuthEventReq(const std::string& msg, const common::RequestInfo& req,
                               const common::AccessTrustScoreInfo* ts) {
  if (!authEnabled || !events_) return;
  events_->EventAuth(eventChan, QVNc.get(), msg, &req, ts);
}

bool AuthHandler::Permissive() { return !QVNc || !QVNc->PolicyEnabled(); }

void AuthHandler::UnauthEvent(const std::string& msg, const common::AccessTrustScoreInfo* ts) {
  if (!unauthEnabled || !QVNc) return;
  QVNc->SetPolicyAuthorized(false);
  QVNc->SetPolicyAuthMsg(msg);
  if (events_) events_->eventAccessCommon(false, eventChan, QVNc.get(), msg, nullptr, ts);
}

void AuthHandler::UnauthEventReq(const std::string& msg, const common::RequestInfo& req,
                                 const common::AccessTrustScoreInfo* ts) {
  if (!unauthEnabled || !events_) return;
  events_->eventAccessCommon(false, eventChan, QVNc.get(), msg, &req, ts);
}

}  // namespace nk::proxy
