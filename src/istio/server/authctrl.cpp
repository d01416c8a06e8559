#include "istio/server/authctrl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/service/service.h"
#include "l7http/normpath.h"
#include "log/log.h"
#include "proxy/conn.h"
#include "proxy/namekey.h"
#include "proxy/policy.h"
#include "util/netmatch.h"

namespace nk::istio::server {
namespace {

// The lines of the decision running on this thread (convertToCRUD's among them); none outside a
// decision: every line is written.
thread_local const DecisionLines* tLines = nullptr;

struct LinesScope {
  explicit LinesScope(const DecisionLines& on) : was(tLines) { tLines = &on; }
  ~LinesScope() { tLines = was; }
  LinesScope(const LinesScope&) = delete;
  LinesScope& operator=(const LinesScope&) = delete;
  const DecisionLines* const was;
};

// Whether one more error line of the decision on this thread may be written.
bool ErrorLine() { return !tLines || tLines->Error(); }

// The lines written per entry of a query's list of service accounts; the others are counted.
constexpr size_t kEntryLines = 16;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the address is one of the policy's source-address exceptions, or inside one that is a
// CIDR.
bool SourceIPException(const proxy::PolicyObject& p, const boost::asio::ip::address& ip) {
  for (const std::string& e : p.Spec.Exception.SrcAddr) {
    if (util::IsMatchIPorCIDR(ip, e)) return true;
  }
  return false;
}

// The L7 request as the decision's lines show it: the whole record, its texts escaped and its
// lists cut short as the query's are; the raw request by its length only.
std::string ShownRequest(const l7parsers::QueryRequestInfo& r) {
  return util::gofmt(
      "{RequestID:%d QueryType:%s QueryCRUDType:%v QueryResources:%v Request:%s ExtraRoles:%v "
      "UserTrustScores:%v DeviceTrustScores:%v AppTrustScores:%v Blob:%s}",
      r.RequestID, proxy::ClientText(r.QueryType), r.QueryCRUDType, ShownList(r.QueryResources),
      r.Request.empty() ? std::string("[]") : util::gofmt("(%d bytes)", r.Request.size()),
      ShownList(r.ExtraRoles), r.UserTrustScores, r.DeviceTrustScores, r.AppTrustScores,
      r.Blob.has_value() ? "(set)" : "<nil>");
}

// A role list as the decision's lines and messages show it: the first kShownEntries records, then
// how many more there are.
std::string ShownRoles(const std::vector<common::NameVersionIDInfo>& roles) {
  if (roles.size() <= kShownEntries) return util::gofmt("%v", roles);
  std::string text = util::gofmt(
      "%v", std::vector<common::NameVersionIDInfo>(roles.begin(), roles.begin() + kShownEntries));
  text.insert(text.size() - 1, util::gofmt(" ...(%d more)", roles.size() - kShownEntries));
  return text;
}

// The bytes of a query's list that an access event carries: its first entries up to kShownEntries
// and this many bytes, then how many more there are.
constexpr size_t kEventListBytes = 4 * 1024;

std::vector<std::string> EventList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  size_t bytes = 0;
  for (const std::string& e : list) {
    if (out.size() == kShownEntries || bytes + e.size() > kEventListBytes) break;
    bytes += e.size();
    out.push_back(e);
  }
  if (out.size() < list.size())
    out.push_back(util::gofmt("...(%d more)", list.size() - out.size()));
  return out;
}

// What an access event takes of a query's own texts: the client's name, the protocol and the
// verb at most kEventTextBytes each and the decision's message at most kEventMessageBytes, the
// rest counted. Each event waits in the queue for the controller, so its body is bounded by more
// than the message that carried the query.
constexpr size_t kEventTextBytes = 1024;
constexpr size_t kEventMessageBytes = 4 * 1024;

std::string EventText(const std::string& text, size_t bound = kEventTextBytes) {
  if (text.size() <= bound) return text;
  return text.substr(0, bound) + util::gofmt("...(%d more bytes)", text.size() - bound);
}

// The client's address: the text as an IP address, or a host name's address from the shared
// table of client names, waited for (off the server's loops) or not (`wait`).
ClientNames::Answer ClientAddress(const std::string& text, NameWait* wait) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(text, ec);
  if (!ec) return {ip, false};
  if (!util::IsPlainHostName(text)) return {};
  if (!wait) return {ClientNames::Shared().Address(text), false};
  return ClientNames::Shared().Find(text, wait->mayStart, wait->done);
}

}  // namespace

struct ClientNames::State {
  struct Entry {
    std::optional<boost::asio::ip::address> addr;
    std::chrono::steady_clock::time_point until;
    bool pending = false;                        // looked up (again, when it has an address)
    std::vector<std::function<void()>> waiters;  // called when the look-up ends
  };
  // The callers one look-up calls back: a connection's query each, at most.
  static constexpr size_t kMaxWaiters = 4096;
  explicit State(Limits l) : limits(l) {}
  const Limits limits;
  mutable std::mutex mu;
  std::condition_variable done;
  std::unordered_map<std::string, Entry> names;
  size_t inFlight = 0;
  uint64_t started = 0;

  // Room for one more name: the expired answers dropped, then the one that expires first.
  void MakeRoom(std::chrono::steady_clock::time_point now) {
    if (names.size() < limits.entries) return;
    std::erase_if(names,
                  [now](const auto& kv) { return !kv.second.pending && kv.second.until <= now; });
    if (names.size() < limits.entries) return;
    auto oldest = names.end();
    for (auto it = names.begin(); it != names.end(); ++it) {
      if (it->second.pending) continue;
      if (oldest == names.end() || it->second.until < oldest->second.until) oldest = it;
    }
    if (oldest != names.end()) names.erase(oldest);
  }
};

namespace {

std::optional<boost::asio::ip::address> LookUp(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<boost::asio::ip::address> first;
  for (addrinfo* a = res; a; a = a->ai_next) {
    std::optional<boost::asio::ip::address> got;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      got = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      got = boost::asio::ip::address_v6(b);
    }
    if (!got) continue;
    if (got->is_v4()) {
      first = got;
      break;
    }
    if (!first) first = got;
  }
  freeaddrinfo(res);
  return first;
}

}  // namespace

ClientNames::ClientNames(Limits limits) : state_(std::make_shared<State>(limits)) {}

ClientNames& ClientNames::Shared() {
  // Never destroyed: lookups still running at exit keep using the table.
  static auto* shared = new ClientNames(Limits{});
  return *shared;
}

ClientNames::Answer ClientNames::Find(const std::string& name,
                                      const std::function<bool()>& mayStart,
                                      std::function<void()> done) {
  using Clock = std::chrono::steady_clock;
  State& st = *state_;
  std::unique_lock lock(st.mu);
  const auto now = Clock::now();
  auto it = st.names.find(name);
  if (it != st.names.end()) {
    State::Entry& e = it->second;
    if (e.pending && !e.addr) {
      // Its first look-up runs: the caller is told when it ends.
      if (!done || e.waiters.size() >= State::kMaxWaiters) return {};
      e.waiters.push_back(std::move(done));
      return {std::nullopt, true};
    }
    if (e.pending || now < e.until) return {e.addr, false};
    if (e.addr) {
      // Expired: given on while the name is looked up again, when a slot is free.
      if (done && st.inFlight < st.limits.lookups && (!mayStart || mayStart())) {
        e.pending = true;
        if (!Start(name)) e.pending = false;
      }
      return {e.addr, false};
    }
    st.names.erase(it);  // a failure that expired: looked up anew
  }
  if (!done || st.inFlight >= st.limits.lookups || (mayStart && !mayStart())) return {};
  st.MakeRoom(now);
  State::Entry& e = st.names[name];
  e.pending = true;
  if (!Start(name)) {
    st.names.erase(name);
    return {};
  }
  e.waiters.push_back(std::move(done));
  return {std::nullopt, true};
}

// Under the lock: starts the look-up of an entry marked pending. False when no thread could be
// made.
bool ClientNames::Start(const std::string& name) {
  using Clock = std::chrono::steady_clock;
  State& st = *state_;
  try {
    std::thread([state = state_, name] {
      auto addr = LookUp(name);
      std::vector<std::function<void()>> waiters;
      {
        const std::lock_guard l(state->mu);
        State::Entry& e = state->names[name];
        e.addr = addr;
        e.until = Clock::now() + (addr ? state->limits.found : state->limits.failed);
        e.pending = false;
        waiters.swap(e.waiters);
        state->inFlight--;
        state->done.notify_all();
      }
      for (auto& w : waiters) w();
    }).detach();
  } catch (...) {  // no thread (or no memory for one)
    return false;
  }
  st.inFlight++;
  st.started++;
  return true;
}

std::optional<boost::asio::ip::address> ClientNames::Address(const std::string& name) {
  const auto by = std::chrono::steady_clock::now() + state_->limits.wait;
  const Answer a = Find(name, {}, [] {});
  if (!a.pending) return a.addr;
  std::unique_lock lock(state_->mu);
  const bool answered = state_->done.wait_until(lock, by, [&] {
    auto e = state_->names.find(name);
    return e == state_->names.end() || !e->second.pending;
  });
  if (!answered) return std::nullopt;
  auto e = state_->names.find(name);
  return e == state_->names.end() ? std::nullopt : e->second.addr;
}

uint64_t ClientNames::Started() const {
  const std::lock_guard l(state_->mu);
  return state_->started;
}

size_t ClientNames::InFlight() const {
  const std::lock_guard l(state_->mu);
  return state_->inFlight;
}

istioAuthCtrl::istioAuthCtrl(AuthEnv env) : env_(std::move(env)) { helpers_.clock = env_.clock; }

istioAuthCtrl::PolicyObjResult istioAuthCtrl::PolicyObj(const std::string& policyID) {
  auto rec = env_.policy ? env_.policy(policyID) : nullptr;
  if (!rec) return {nullptr, 0, util::Error("failed to lookup policy " + policyID)};
  const int64_t version = rec->PolicyVersion;
  auto e = decodedPolicies.Get(policyID);
  if (e.obj && e.version == version && !e.undecodable) return {e.obj, version, {}};
  decodedPolicies.InsertPolicyInfo(rec.get());
  e = decodedPolicies.Get(policyID);
  if (e.obj && e.version == version && !e.undecodable) return {e.obj, version, {}};
  return {nullptr, version,
          util::Error(util::gofmt("second try also Failed to lookup policy %s version %d", policyID,
                                  version))};
}

// Every line of a decision shows the query's texts escaped (`shown`). Its info lines, and those of
// the proxy's checks and access events it runs, are written only when the query's lines are on
// (the server writes those of a few queries a second); each error line takes one of the server's
// error budget, whatever the level of the others.
std::pair<bool, util::Error> istioAuthCtrl::Authorized(const Query& query,
                                                       const DecisionLines& with) {
  const LinesScope scope(with);
  const bool proxyLines = with.query;
  const bool lines = with.query && log::Main().Enabled(log::Level::Info);
  Query q = query;
  const std::string cluster = env_.clusterName ? env_.clusterName() : std::string();
  if (cluster.empty()) {
    util::Error err("istio-server cluster name is unknown");
    if (ErrorLine()) (void)log::Error("istio-server: %s", err);
    return {false, err};
  }
  // Each service account once, in the order first named: an account named twice is one account.
  // A query naming more than it may is refused. The copy's list keeps the first of each.
  {
    const std::vector<std::string>& named = query.ClientIdentity;
    std::vector<std::string>& accounts = q.ClientIdentity;
    std::unordered_set<std::string_view> seen;  // of a longer list
    constexpr size_t kShortList = 8;            // compared entry by entry
    size_t kept = 0, bytes = 0;
    for (size_t i = 0; i < named.size(); i++) {
      const auto earlier = named.begin() + static_cast<std::ptrdiff_t>(i);
      if (named.size() <= kShortList ? std::find(named.begin(), earlier, named[i]) != earlier
                                     : !seen.insert(named[i]).second) {
        continue;
      }
      bytes += named[i].size();
      if (kept == kMaxIdentities || bytes > kMaxIdentityBytes) {
        util::Error err(util::gofmt("query names more than %d service accounts or %d bytes of them",
                                    kMaxIdentities, kMaxIdentityBytes));
        if (ErrorLine()) (void)log::Error("istio-server %s", err);
        return {false, err};
      }
      if (kept != i) accounts[kept] = std::move(accounts[i]);
      kept++;
    }
    accounts.resize(kept);
  }
  q.ServiceName = common::service::GetServiceFQDN(q.ServiceName, q.ServiceVersion, cluster);
  q.ClientName = common::service::GetServiceFQDN(q.ClientName, q.ClientVersion, cluster);
  q.ClientSrcIP = sanitizeIP(q.ClientSrcIP);
  // The query as its lines show it, made for the first line that needs it.
  std::optional<Query> shownOnce;
  const auto shown = [&]() -> const Query& {
    if (!shownOnce) shownOnce = Shown(q);
    return *shownOnce;
  };
  if (lines) {
    // This line shows the address as it came.
    Query expanded = shown();
    expanded.ClientSrcIP = proxy::ClientText(query.ClientSrcIP);
    log::Info("istio-server expanded query servicename and clientname: %+v", expanded);
  }

  const proxy::PolicyList policies = env_.attachments->Policies(q.ServiceName);
  if (policies.ids.empty()) {
    if (lines)
      log::Info("istio-server no attached policy for service name %v", shown().ServiceName);
    return {true, {}};
  }
  const std::string policyID = policies.ids.front();
  const bool enforcing = policies.enforcing.empty() || policies.enforcing.front();

  const PolicyObjResult po = PolicyObj(policyID);
  const proxy::PolicyPtr obj = po.obj;
  const int64_t version = po.version;
  if (const util::Error& perr = po.err) {
    if (ErrorLine()) {
      (void)log::Error("istio-server query %+v no policy object for policyID %s: %s", shown(),
                       policyID, perr);
    }
    // A policy we cannot read guards nothing: an enforcing attachment refuses.
    return {!enforcing, perr};
  }
  if (lines) {
    log::Info("istio-server query %+v: policy ID %s, version %d, enforcing mode %v", shown(),
              policyID, version, enforcing);
  }

  std::vector<common::NameVersionIDInfo> roles;
  std::set<std::string> roleSet;
  // At most kEntryLines lines for the entries of the list, then one with the count of the others.
  size_t entryLines = 0;
  const auto entryLine = [&] { return lines && entryLines++ < kEntryLines; };
  for (const std::string& account : q.ClientIdentity) {
    const bool accountLines = entryLine();
    if (accountLines) log::Info("istio-server service account %s", proxy::ClientText(account));
    common::role::RoleList held;
    if (env_.rolesFromServiceAccount)
      held = env_.rolesFromServiceAccount(account, accountLines, ErrorLine);
    for (size_t i = 0; i < held.names.size(); i++) {
      if (entryLine()) {
        log::Info("istio-server service account %s corresponds to role %s",
                  proxy::ClientText(account), held.names[i]);
      }
      roleSet.insert(held.names[i]);
      roles.push_back({held.names[i], i < held.versions.size() ? held.versions[i] : 0,
                       i < held.ids.size() ? held.ids[i] : std::string()});
    }
  }
  if (entryLines > kEntryLines) {
    log::Info("istio-server %d more service account lines of the query left out (at most %d)",
              entryLines - kEntryLines, kEntryLines);
  }
  if (lines) log::Info("istio-server query %+v client roles: %s", shown(), ShownRoles(roles));

  const ClientNames::Answer found = ClientAddress(q.ClientSrcIP, with.names);
  if (found.pending) {
    // Asked again once the look-up ended: nothing has been sent or kept yet.
    with.names->pending = true;
    return {false, {}};
  }
  if (!found.addr) {
    util::Error err(util::gofmt("failed to parse client source IP %s", q.ClientSrcIP));
    if (ErrorLine()) {
      (void)log::Error("istio-server %s", util::gofmt("failed to parse client source IP %s",
                                                      proxy::ClientText(q.ClientSrcIP)));
    }
    return {false, err};
  }
  const boost::asio::ip::address ip = *found.addr;

  proxy::QVNConn rec(proxy::NewConnectionID(), helpers_, proxy::ConnMode::SERVER_MODE,
                     ip.to_string(), "");
  rec.ClientName = EventText(q.ClientName);
  rec.ClientRoles = roles;
  rec.SetClientRoleMap(roleSet);
  rec.ServiceID = q.ServiceName;
  rec.ServiceName = q.ServiceName;
  rec.SetPolicyID(policyID);
  rec.SetPolicyObj(obj);
  rec.SetPolicyVersion(version);
  rec.SetPolicyEnabled(enforcing);

  bool authorized = false;
  std::string msg;
  bool l7Built = false;
  [&] {
    if (SourceIPException(*obj, ip)) {
      rec.SetServerException(true);
      authorized = true;
      msg = "Authorized Connection: Source IP Exception";
      if (lines) log::Info("istio-server query %+v source IP exception", shown());
      return;
    }
    proxy::ComputeAuthorizations(rec, proxyLines);
    const auto authorizedRoles = rec.AuthorizedRoles();
    if (authorizedRoles.empty()) {
      msg = util::gofmt("Client %s has NO authorized role. Policy %s version %d: Client roles=%s",
                        rec.ClientName, obj->Metadata.Name, version, ShownRoles(roles));
      if (lines) {
        log::Info("istio-server query %+v client %s has no authorized roles", shown(),
                  shown().ClientName);
      }
      return;
    }
    if (lines)
      log::Info("istio-server query %+v has authorized role(s): %v", shown(), authorizedRoles);
    l7parsers::QueryRequestInfo req;
    req.QueryType = q.QueryType;
    req.QueryCRUDType = {convertToCRUD(q.QueryProtocol, q.QueryType)};
    req.QueryResources = q.QueryResources;
    // HTTP paths are judged as the backend reads them, as the patterns are: the normalised path,
    // and with a query also the normalised path with it, both to be allowed. The sidecar forwards
    // the path as the client wrote it, and a backend need not normalise it: under an enforcing
    // attachment a path written otherwise must be allowed as written too.
    if (boost::algorithm::iequals(obj->Spec.Options.L7Protocol, "http")) {
      req.QueryResources.clear();
      for (const std::string& r : q.QueryResources) {
        l7http::NormalTarget nt = l7http::NormaliseTarget(r);
        if (nt.verdict != l7http::PathVerdict::Plain && enforcing) {
          msg = util::gofmt("Unauthorized query %s: path %q is not plain", q.QueryType, r);
          if (lines) {
            log::Info("istio-server query %+v path %s is not plain", shown(), proxy::ClientText(r));
          }
          return;
        }
        if (nt.verdict == l7http::PathVerdict::Malformed) {
          req.QueryResources.push_back(r);
          continue;
        }
        if (enforcing && nt.target != r) req.QueryResources.push_back(r);
        if (nt.target != nt.path) req.QueryResources.push_back(nt.target);
        req.QueryResources.push_back(std::move(nt.path));
      }
    }
    l7Built = true;
    if (lines) {
      log::Info("istio-servery query %+v has l7parser request %+v", shown(), ShownRequest(req));
    }
    const proxy::RuleSetsPtr rules = rec.AuthorizedRules();
    if (rules->empty()) {
      if (lines)
        log::Info("istio-server query %+v No L7 policy rules for this L7 protocol", shown());
      authorized = true;
      return;
    }
    if (lines) log::Info("istio-server query %+v L7Access rules %+v", shown(), *rules);
    const l7parsers::DeniedResources denied = proxy::ServerRuleCheck(rec, *rules, &req, proxyLines);
    if (denied.empty()) {
      if (lines) log::Info("istio-server query %+v passed L7 authorization!", shown());
      authorized = true;
      return;
    }
    std::vector<std::string> resources;
    for (const auto& [resource, reason] : denied) resources.push_back(resource);
    msg = util::gofmt("Unauthorized query %s for %v", q.QueryType, resources);
    if (lines) {
      log::Info(
          "istio-server query %+v: %s", shown(),
          util::gofmt("Unauthorized query %s for %v", shown().QueryType, ShownList(resources)));
    }
  }();

  common::RequestInfo request;
  request.Protocol = EventText(q.QueryProtocol);
  request.RequestType = EventText(q.QueryType);
  msg = EventText(msg, kEventMessageBytes);
  // The event carries the first resources, as the lines show the first entries of a list.
  if (l7Built) request.QueryResources = EventList(q.QueryResources);
  if (env_.events) {
    if (authorized) {
      env_.events->EventAuth(env_.eventChan, &rec, msg, &request, nullptr, proxyLines);
    } else {
      env_.events->eventAccessCommon(false, env_.eventChan, &rec, msg, &request, nullptr,
                                     proxyLines);
    }
  }
  if (!authorized && !policyID.empty() && !enforcing) {
    if (lines) {
      log::Info(
          "istio-server query %+v permissive mode policy %s, reporting Authorized:true to caller",
          shown(), policyID);
    }
    authorized = true;
  }
  return {authorized, {}};
}

std::string convertToCRUD(const std::string& protocol, const std::string& verb) {
  const std::string v = Lower(verb);
  if (Lower(protocol) == "http") {
    if (v == "get") return "READ";
    if (v == "put") return "UPDATE";
    if (v == "post") return "CREATE";
    if (v == "patch") return "UPDATE";
    if (v == "delete") return "DELETE";
    if (ErrorLine()) (void)log::Error("istio-server unknown http verb %s", proxy::ClientText(verb));
    return "READ";
  }
  if (v == "read") return "READ";
  if (v == "create") return "CREATE";
  if (v == "delete") return "DELETE";
  if (v == "update") return "UPDATE";
  if (ErrorLine()) (void)log::Error("istio-server unknown verb %s", proxy::ClientText(verb));
  return "READ";
}

std::string sanitizeIP(const std::string& text) {
  std::string s = text;
  if (auto i = s.find('['); i != std::string::npos) s.erase(i, 1);
  if (auto i = s.find(']'); i != std::string::npos) s.erase(i, 1);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i == s.size()) break;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (!out.empty()) out += '.';
    out.append(s, i, j - i);
    i = j;
  }
  return out;
}

}  // namespace nk::istio::server
