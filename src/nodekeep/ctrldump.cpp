#include "nodekeep/ctrldump.h"

#include <ctime>
#include <mutex>

#include "nodekeep/build_info.h"
#include "nodekeep/certlink.h"
#include "nodekeep/securitystate.h"
#include "util/gofmt.h"
#include "util/localtime.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

// "2006-01-02 15:04:05.999999999 -0700 MST" in the host's zone.
std::string LocalTimeText(util::Clock::Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t sec = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) frac += 1000000000, sec--;
  const std::tm tm = util::LocalTime(sec);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = base;
  if (frac) {
    std::string f = util::gofmt("%09d", frac);
    out += "." + f.substr(0, f.find_last_not_of('0') + 1);
  }
  long m = tm.tm_gmtoff / 60;
  out += util::gofmt(" %s%02d%02d %s", m < 0 ? "-" : "+", std::labs(m) / 60, std::labs(m) % 60,
                     std::string(tm.tm_zone ? tm.tm_zone : ""));
  return out;
}

void WriteProxyAnswer(log::Logger& out, const DumpPtr& answer, const char* side,
                      const char* subject) {
  if (!answer || answer->S.empty()) {
    out.Info("%s proxy has no %s", side, subject);
    return;
  }
  out.Info("%s proxy has %s:", side, subject);
  for (const auto& line : answer->S) out.Info("     %s", line);
}

DumpPtr TakeAnswer(const util::ChanPtr<DumpPtr>& ch) { return ch->recv().value; }

}  // namespace

void WriteControlDump(log::Logger& out, const DumpSources& src, rusage::Monitor* monitor,
                      parapet::ParapetClient& client, const ProxyQueues& proxy) {
  util::Clock::Time now = src.clock->Now();
  out.Info("Sorvel Nodekeep %s started at %s, uptime %s", src.version, LocalTimeText(src.loadTime),
           util::gofmt("%v", util::Duration(now - src.loadTime)));
  if (monitor) {
    auto r = monitor->Report();
    if (!r.err) out.Info("CPU: %f%% per core, RAM heap: %d MB", r.cpu, r.heapMiB);
  }

  auto conn = client.connStatus().Get();
  std::string status = conn.status;
  if (status == parapet::ConnStatus::kConnected && conn.connectTime)
    status += " since " + LocalTimeText(*conn.connectTime);
  out.Info("Nodekeep connection to Parapet is %s", status);
  out.Info("Connection to drumlin is %s", src.kernelState ? src.kernelState() : "DISCONNECTED");
  auto listeners = src.listenerStates ? src.listenerStates()
                                      : std::pair<std::string, std::string>{"CLOSED", "CLOSED"};
  out.Info("Client-side listen port is %s", listeners.first);
  out.Info("Server-side listen port is %s", listeners.second);

  std::vector<std::string> cidrs, exceptions;
  if (src.interception) {
    cidrs = src.interception->CurrentCIDRs();
    exceptions = src.interception->CurrentExceptions();
  }
  if (cidrs.empty()) {
    out.Info("No CIDRs");
  } else {
    out.Info("CIDRs: %v", cidrs);
  }
  if (exceptions.empty()) {
    out.Info("No exceptions");
  } else {
    out.Info("Exceptions: %v", exceptions);
  }

  if (src.containers) src.containers->DumpContainersByServiceID(out, "");
  if (src.dumpRoles) {
    for (const auto& id : src.dumpRoles(out)) {
      auto c = src.containers ? src.containers->ContainerByID(id) : nullptr;
      if (!c) continue;
      std::string name;
      {
        auto reader = c->RLocker();
        std::lock_guard lk(reader);
        name = (*c)->ContainerName;
      }
      out.Info("Container ID %s %s has IPs %v", id, name,
               c->CopyContainerIPs().value_or(std::vector<std::string>{}));
    }
  }
  if (src.dumpPolicies) src.dumpPolicies(out);
  if (src.certs) {
    keypair::CertMap::Dump d = src.certs();
    if (!d.clients.empty()) out.Info("Clients with certs: %v", d.clients);
    if (!d.servers.empty()) out.Info("Servers with certs: %v", d.servers);
    for (const auto& [id, ips] : d.ips) out.Info("Container ID %s has IPs %v", id, ips);
  }

  util::SetTaskState("waiting for the proxy's server side to answer a dump request");
  auto dump = [] {
    auto r = std::make_shared<UserProxyInfo>();
    r->MsgType = USER_PROXY_DUMP;
    return r;
  };
  if (proxy.Send(nk::proxy::kServerSide, dump())) {
    for (const char* subject : {"TLS configs for IPs", "decoded policy objects",
                                "active connections", "recently terminated connections"})
      WriteProxyAnswer(out, TakeAnswer(proxy.dumpChan[1]), "Server", subject);
  }
  util::SetTaskState("waiting for the proxy's client side to answer a dump request");
  if (proxy.Send(nk::proxy::kClientSide, dump()))
    WriteProxyAnswer(out, TakeAnswer(proxy.dumpChan[0]), "Client", "TLS configs for IPs");

  if (src.serviceHandling) {
    auto report = src.serviceHandling();
    if (report.err) {
      log::Warn("%s", report.err.What());
    } else {
      out.Info("service handling:\n%s\n", report.value);
    }
  }
  out.Info("End\n\n");
}

void CtrlDump::ctrlDumper(const ProxyQueues& proxy, parapet::ParapetClient& client) {
  if (agent_) src_ = AgentDumpSources(*agent_, certs_, security_);
  auto logger = log::dumperInit();
  if (logger.err) {
    log::Error("failed to initialize dumper log: %s", logger.err.What());
    return;
  }
  auto monitor = rusage::NewMonitor(src_.pid, *src_.clock);
  if (!monitor) log::Error("failed to allocate resource usage monitor for control log dumper");
  auto ticker = src_.clock->NewTicker(kDumpPeriod);
  for (;;) {
    util::SetTaskState("waiting for the next dump");
    if (!ticker->C->recv().ok) return;
    log::Info("CTRLDUMPER time");
    WriteControlDump(*logger.value, src_, monitor.get(), client, proxy);
  }
}

DumpSources AgentDumpSources(const Agent& a, std::shared_ptr<CertControllerLink> certs,
                             std::shared_ptr<AgentSecurityState> security) {
  DumpSources s;
  s.clock = &a.clock;
  s.loadTime = a.loadTime;
  s.pid = a.pid;
  s.version = kVersion;
  s.interception = a.subsystems.interception;
  s.containers = a.containers;
  if (auto t = a.subsystems.topology) s.kernelState = [t] { return t->KernelState(); };
  if (auto p = a.subsystems.proxy) s.listenerStates = [p] { return p->ListenStates(); };
  s.certs = [certs] { return certs->Certs().DumpInfo(); };
  auto tables = a.securityTables;
  s.dumpRoles = [tables](log::Logger& out) { return tables->roles.Dump(out, "", false); };
  s.serviceHandling = [tables] { return tables->handling.Dump(); };
  s.dumpPolicies = [security](log::Logger& out) {
    security->Intake().Attachments().Dump(out, "", false);
  };
  return s;
}

}  // namespace nk::nodekeep
