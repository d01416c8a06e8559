#include "nodekeep/proxycallback.h"

#include <arpa/inet.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "log/log.h"
#include "nodekeep/containers/pseudo.h"
#include "util/gofmt.h"
#include "util/linkhash.h"
#include "util/select.h"

namespace nk::nodekeep {
namespace {

// "ip:port/ip:port" split at its one "/".
struct TupleParts {
  std::string src, dst;
};
std::optional<TupleParts> SplitTuple(const std::string& tuple) {
  auto slash = tuple.find('/');
  if (slash == std::string::npos || tuple.find('/', slash + 1) != std::string::npos) {
    return std::nullopt;
  }
  return TupleParts{tuple.substr(0, slash), tuple.substr(slash + 1)};
}

// An IPv4 address and port joined by a colon.
util::Result<conntrack::HostPort> ParseAddr(const std::string& addr) {
  auto hp = conntrack::SplitHostPort(addr);
  if (hp.err) return hp;
  in_addr a{};
  if (inet_pton(AF_INET, hp.value.host.c_str(), &a) != 1) {
    return {{}, util::Error(util::gofmt("address %s: invalid IP address", addr))};
  }
  return hp;
}

// The client's address, or why a tuple is not one Callback can search.
util::Result<conntrack::HostPort> SourceOf(const std::string& tuple) {
  auto parts = SplitTuple(tuple);
  if (tuple.find(':') == std::string::npos || !parts) {
    return {{}, util::Error(util::gofmt("invalid addrTuple %s", tuple))};
  }
  return ParseAddr(parts->src);
}

// True when the quit queue holds a token or is closed; takes no time.
bool quitNow(util::Chan<bool>& quit) {
  bool q = false;
  util::Select(util::Recv(quit, [&] { q = true; }), util::Default());
  return q;
}

std::string Since(util::Clock& clock, util::Clock::Time start) {
  return util::DurationString(std::chrono::duration_cast<util::Duration>(clock.Now() - start));
}

using PathResult = proxyCallback::PathResult;
using Quit = proxyCallback::Quit;

PathResult HostProcess(const CallbackEnv& env, int32_t pid, const std::string& tuple,
                       const std::string& connID, const Quit& quit,
                       std::vector<std::string>& trace) {
  const PathResult quitting{nullptr, util::Error("quit")};
  if (quitNow(*quit)) return quitting;
  int32_t super = pid;
  proc::LabelsPtr labels;
  util::Error superErr;
  if (!env.procs) {
    log::Warn("[%s] super tgid map is nil", connID);
  } else if (auto e = env.procs->tgids().Val(pid); e.found) {
    super = e.super;
    labels = e.labels;
    trace.push_back(util::gofmt("cached super pid=%d", super));
  } else {
    if (quitNow(*quit)) return quitting;
    auto s = env.procs->Super(pid, 0);
    if (s.err) {
      log::Warn("PROXY [%s] slow path failed to find super process ID for tgid=%d: %s", connID, pid,
                s.err.What());
      superErr = s.err;
    } else {
      super = s.super;
      labels = s.labels;
      trace.push_back(util::gofmt("super pid=%d for %s", super, tuple));
    }
  }
  if (quitNow(*quit)) return quitting;
  std::vector<int32_t> candidates{super};
  if (pid != super) candidates.push_back(pid);
  safe::ContainerPtr c;
  bool isNew = false;
  for (int32_t cand : candidates) {
    if (auto pc = env.containers->ProcessContainer(cand); !pc.err && pc.value) {
      c = pc.value;
      break;
    }
    auto tuple = containers::TgidNamespaces(cand);
    auto made = containers::NewProcessContainer(
        env.containers.get(), cand, tuple.err ? env.containers->env().initTuple : tuple.value);
    if (made.err || !made.value) {
      log::Error("PROXY [%s] slow path failed to create new process container for pid=%d: %s",
                 connID, cand, made.err.What());
      continue;
    }
    c = made.value;
    isNew = true;
    break;
  }
  if (!c) {
    log::Error("PROXY [%s] slow path failed to lookup/create process container for pid(s) %v",
               connID, candidates);
    return {nullptr, util::Error(util::gofmt(
                         "failed to lookup/create process container for pids %v", candidates))};
  }
  const bool changed = labels && c->AddLabels(*labels);
  if (changed || isNew) {
    std::string id;
    {
      auto reader = c->RLocker();
      std::lock_guard lk(reader);
      id = (*c)->ContainerID;
    }
    log::Info("[%s] process container event for tgid %d, container ID=%s is new or modified",
              connID, super, id);
    if (env.hostOnly && env.sendContainer) env.sendContainer(c);
    if (env.assignServiceAndRoles) env.assignServiceAndRoles(c);
  }
  return {c, superErr};
}

PathResult FastPath(const CallbackEnv& env, const std::string& tuple, const std::string& connID,
                    const Quit& quit) {
  util::Clock& clock = *env.clock;
  const auto start = clock.Now();
  if (!SplitTuple(tuple)) return {nullptr, util::Error(util::gofmt("invalid addrTuple %s", tuple))};
  auto linkQ = util::MakeChan<uint64_t>(1);
  auto srcQ = util::MakeChan<std::string>(1);
  auto neverLink = util::MakeChan<uint64_t>();
  auto neverSrc = util::MakeChan<std::string>();
  env.links->LinkByAddrTupleAsyn(linkQ, tuple);
  util::ChanPtr<uint64_t> waitLink = linkQ;
  util::ChanPtr<std::string> waitSrc = neverSrc;
  PathResult r;
  for (bool done = false; !done;) {
    util::Select(
        util::Recv(waitLink,
                   [&](uint64_t id, bool ok) {
                     if (!ok || id == 0) {
                       r.err = util::Error("link not found");
                       done = true;
                       return;
                     }
                     log::Info("PROXY fast path found link %016x for %s in time %s", id, tuple,
                               Since(clock, start));
                     waitLink = neverLink;
                     waitSrc = srcQ;
                     env.links->SrcIDAsyn(srcQ, id);
                   }),
        util::Recv(waitSrc,
                   [&](std::string id, bool ok) {
                     done = true;
                     if (!ok || id.empty()) {
                       r.err = util::Error("link not found");
                       return;
                     }
                     log::Info(
                         "PROXY [%s] fast path found source container ID=%s for %s in time %s",
                         connID, id, tuple, Since(clock, start));
                     r.container = env.containers->ContainerByID(id);
                     if (!r.container) r.err = util::Error("container not found");
                   }),
        util::Recv(*quit, [&] { done = true; }));
  }
  return r;
}

PathResult SlowPath(const CallbackEnv& env, const std::string& tuple, const std::string& connID,
                    const Quit& quit, std::vector<std::string>& trace) {
  const PathResult quitting{nullptr, util::Error("quit")};
  auto parts = SplitTuple(tuple);
  if (!parts) return {nullptr, util::Error(util::gofmt("invalid addrTuple %s", tuple))};
  const std::string &src = parts->src, &dst = parts->dst;
  if (quitNow(*quit)) return quitting;
  host::Matches m = host::FindMatch(src, dst, *quit);
  if (m.quit) return quitting;
  if (m.err) {
    log::Warn("PROXY [%s] slow path failed FindMatch %s: %s", connID, tuple, m.err.What());
    m.pids.clear();
  }
  std::vector<int32_t> pids = std::move(m.pids);
  if (pids.empty()) {
    auto rep = conntrack::MatchReply(util::gofmt("127.0.0.1:%d", env.listenPort), src);
    if (rep.err) {
      log::Warn("PROXY [%s] slow path failed MatchReply %s: %s", connID, tuple, rep.err.What());
      return {nullptr, rep.err};
    }
    bool matched = false, notEstablished = false;
    for (const conntrack::Entry& e : rep.value) {
      if (!e.Established) {
        notEstablished = true;
        continue;
      }
      if (util::gofmt("%s:%d", e.OrigDstIP, e.OrigDstPort) != dst) continue;
      matched = true;
      host::Matches o =
          host::FindMatch(util::gofmt("%s:%d", e.OrigSrcIP, e.OrigSrcPort), dst, *quit);
      if (o.quit) return quitting;
      if (o.err) continue;
      pids = std::move(o.pids);
      break;
    }
    if (!matched && notEstablished) {
      return {nullptr, util::Error(util::gofmt("%s closed", tuple)), true};
    }
    if (rep.value.empty()) {
      return {nullptr,
              log::Warn("PROXY [%s] slow path failed MatchReply %s, no matching conntrack entries",
                        connID, tuple)};
    }
  }
  if (pids.empty()) {
    return {nullptr,
            log::Warn("PROXY [%s] slow path returned no process IDs for %s", connID, tuple)};
  }
  if (pids.size() > 1) {
    log::Warn("PROXY [%s] slow path found more than one process ID: %+v", connID, pids);
  }
  const int32_t pid = pids[0];
  trace.push_back(util::gofmt("matched pid=%d for %s", pid, tuple));
  if (quitNow(*quit)) return quitting;
  auto ns = containers::TgidNamespaces(pid);
  if (ns.err) {
    log::Warn("PROXY [%s] slow path failed to find namespace for pid %d: %s", connID, pid,
              ns.err.What());
    return {nullptr, ns.err};
  }
  if (ns.value == env.containers->env().initTuple)
    return HostProcess(env, pid, tuple, connID, quit, trace);
  auto d = env.containers->DockerContainer(ns.value);
  if (d.err) {
    log::Error("PROXY [%s] slow path failed to find docker container from namespace tuple: %s",
               connID, d.err.What());
    return {nullptr, d.err};
  }
  return {d.value, {}};
}

}  // namespace

proxyCallback::proxyCallback(CallbackEnv env)
    : env_(std::make_shared<const CallbackEnv>(std::move(env))) {}

PathResult proxyCallback::fastpath(const std::string& tuple, const std::string& connID,
                                   const Quit& quit) {
  return FastPath(*env_, tuple, connID, quit);
}

PathResult proxyCallback::slowpath(const std::string& tuple, const std::string& connID,
                                   const Quit& quit, std::vector<std::string>& trace) {
  return SlowPath(*env_, tuple, connID, quit, trace);
}

// Only a client on one of the host's own addresses is searched for; the rest is answered at once.
std::optional<proxy::CallbackResult> proxyCallback::AnswerAtOnce(const std::string& tuple) {
  auto src = SourceOf(tuple);
  if (src.err) return proxy::CallbackResult{false, nullptr, nullptr, src.err};
  if (!env_->containers->HostIP(src.value.host)) return proxy::CallbackResult{};
  return std::nullopt;
}

proxy::CallbackResult proxyCallback::Callback(const std::string& tuple, const std::string& connID) {
  if (auto now = AnswerAtOnce(tuple)) return std::move(*now);

  util::Clock& clock = *env_->clock;
  // The paths may outlive this call: they share only these queues, each of which has room for
  // everything sent on it. Closing the quit queue stops both paths at their next check.
  auto quit = std::make_shared<util::Chan<bool>>(2);
  auto fast = util::MakeChan<PathResult>(1);
  auto slow = util::MakeChan<PathResult>(1);
  const auto start = clock.Now();
  std::thread([env = env_, tuple, connID, quit, fast] {
    fast->try_send(FastPath(*env, tuple, connID, quit));
  }).detach();
  auto slowTimer = clock.NewTimer(kSlowPathDelay);
  auto bound = clock.NewTimer(kCallbackBound);

  proxy::CallbackResult out{true};
  bool done = false, slowStarted = false;
  int results = 0;
  auto take = [&](const char* path, PathResult r) {
    if (!r.err || ++results == 2) {
      log::Info("PROXY [%s] %s path done in %s for %s", connID, path, Since(clock, start), tuple);
      out.container = std::move(r.container);
      out.err = r.err;
      out.errCallback = r.errCallback;
      done = true;
      return;
    }
    log::Info("PROXY [%s] %s path err in %s for %s: %s", connID, path, Since(clock, start), tuple,
              r.err.What());
    if (r.errCallback) {
      out.err = r.err;
      out.errCallback = true;
      done = true;
    }
  };
  while (!done) {
    util::Select(util::Recv(bound->C,
                            [&] {
                              out.err = util::Error(util::gofmt(
                                  "both slow path and fast path timed out in resolving %s", tuple));
                              done = true;
                            }),
                 util::Recv(slowTimer->C,
                            [&] {
                              if (slowStarted) return;
                              slowStarted = true;
                              std::thread([env = env_, tuple, connID, quit, slow] {
                                std::vector<std::string> trace;
                                slow->try_send(SlowPath(*env, tuple, connID, quit, trace));
                                for (const std::string& line : trace) {
                                  log::Info("PROXY [%s] slow path %s", connID, line);
                                }
                              }).detach();
                            }),
                 util::Recv(fast, [&](PathResult r) { take("fast", std::move(r)); }),
                 util::Recv(slow, [&](PathResult r) { take("slow", std::move(r)); }));
  }
  quit->close();
  return out;
}

void proxyCallback::DeleteClientConn(const std::string& tuple) {
  env_->links->DeleteClientProxyConnect(tuple);
}

void proxyCallback::DeleteClientConnNoTLS(const std::string& tuple) {
  env_->links->DelClientProxyConnectNoTLS(tuple);
}

void proxyCallback::DeleteConn(const std::string& tuple) {
  log::Info("deleting association of address tuple %s with derived ACCEPT", tuple);
  env_->links->DeleteServerProxyAccept(tuple);
}

void proxyCallback::RecordClientConnNoTLS(const std::string& tuple) {
  env_->links->AddClientProxyConnectNoTLS(tuple);
}

void proxyCallback::recordTLS(uint64_t id, const common::TLSInfo& tls, const char* kind) {
  auto rec = std::make_shared<common::TLSInfo>(tls);
  const bool client = env_->certs->UpdateLinkClientCert(id, rec);
  const bool server = env_->certs->UpdateLinkCert(id, rec);
  if (!client && !server) return;
  log::Info("updating derived %s link %016x sniffed TLS info %+v", kind, id, *rec);
  if (env_->sendTLS) env_->sendTLS(rec);
}

void proxyCallback::RecordClientConn(const std::string& tuple, uint16_t tlsVersion,
                                     uint16_t cipherSuite, const X509* clientCert,
                                     const X509* serverCert, const std::string& clientID,
                                     const std::string& clientName, const std::string& serverID) {
  if (clientID.empty()) return void(log::Warn("empty client ID for address tuple %s", tuple));
  if (serverID.empty()) return void(log::Warn("empty server ID for address tuple %s", tuple));
  auto parts = SplitTuple(tuple);
  util::Result<conntrack::HostPort> src, dst;
  if (parts) src = ParseAddr(parts->src), dst = ParseAddr(parts->dst);
  if (!parts || src.err || dst.err) {
    return void(log::Warn("invalid address tuple %s", tuple));
  }
  const std::string port = std::to_string(dst.value.port);
  const uint64_t id =
      util::HashClientProxyLink(clientID, serverID, src.value.host, dst.value.host, port);
  if (parapet::LinkPtr known = env_->links->Get(id)) {
    std::shared_lock lk(env_->links->LinkMutex());
    if (known->SrcIP != src.value.host || known->DestIP != dst.value.host ||
        known->DestPort != dst.value.port) {
      log::Warn("derived CONNECT link ID %016x already exists as a different link %s->%s:%d", id,
                known->SrcIP, known->DestIP, known->DestPort);
      return;
    }
  }
  if (!env_->forward && !env_->containers->ContainerByID(clientID)) {
    return void(log::Error("derived CONNECT link container does not exist yet"));
  }
  auto [pid, isProcess] = env_->containers->Tgid(clientID);
  auto d = env_->links->RecordClientProxyConnect(tuple, tlsVersion, cipherSuite, clientCert,
                                                 serverCert, clientID, clientName,
                                                 isProcess ? pid : 0, serverID, id);
  if (d.err) return void(log::Error("derived CONNECT link err %s", d.err.What()));
  if (d.rec) {
    log::Info("adding derived CONNECT link %+v", *d.rec);
    env_->links->Add(id, d.rec);
    if (env_->sendLink) env_->sendLink(d.rec);
  }
  recordTLS(id, d.tls, "CONNECT");
}

void proxyCallback::RecordConn(const std::string& tuple, uint16_t tlsVersion, uint16_t cipherSuite,
                               const X509* clientCert, const X509* serverCert,
                               const std::string& clientID, const std::string& clientName,
                               const std::string& serverContainerID) {
  safe::ContainerPtr c = env_->containers->ContainerByID(serverContainerID);
  if (!c) return void(log::Error("derived ACCEPT link container does not exist yet"));
  auto parts = SplitTuple(tuple);
  if (!parts) return void(log::Error("invalid address tuple %s", tuple));
  auto src = ParseAddr(parts->src);
  if (src.err) return void(log::Error("%s", src.err.What()));
  std::string rewritten = tuple;
  std::string mapped = env_->containers->InversePortMap(c, parts->dst);
  if (!mapped.empty() && mapped != parts->dst) {
    rewritten = parts->src + "/" + mapped;
    log::Info("replacing address tuple %s with address tuple %s", tuple, rewritten);
  }
  const uint64_t id =
      util::HashServerProxyLink(clientID, serverContainerID, src.value.host, parts->dst);
  log::Debug("derived ACCEPT link ID %016x", id);
  auto [pid, isProcess] = env_->containers->Tgid(serverContainerID);
  auto d = env_->links->RecordServerProxyAccept(rewritten, tuple, tlsVersion, cipherSuite,
                                                clientCert, serverCert, clientID, clientName,
                                                serverContainerID, isProcess ? pid : 0, id);
  if (d.err) return void(log::Error("derived ACCEPT link err %s", d.err.What()));
  log::Info("recorded derived ACCEPT link %016x for %s orig %s", id, rewritten, tuple);
  if (d.rec) {
    log::Info("adding derived ACCEPT link %+v", *d.rec);
    env_->links->Add(id, d.rec);
    if (env_->sendLink) env_->sendLink(d.rec);
  }
  recordTLS(id, d.tls, "ACCEPT");
}

proxy::RolesResult proxyCallback::RolesFromServiceAccount(const std::string& uri) {
  auto slash = uri.rfind('/');
  std::string name = slash == std::string::npos ? uri : uri.substr(slash + 1);
  if (!env_->rolesFromServiceAccount) return {};
  return env_->rolesFromServiceAccount(name);
}

}  // namespace nk::nodekeep
