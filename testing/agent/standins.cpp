#include "testing/agent/standins.h"

#include <optional>

#include "log/log.h"
#include "log/setup.h"
#include "proxy/bridge.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {
namespace {

void NotBuilt(std::string_view what) { log::Info("%s: not part of this build", what); }

}  // namespace

util::Error StandInInterception::SetupCIDRsExceptionsFromFiles() {
  NotBuilt("interception side files");
  return {};
}

util::Error StandInInterception::AddException(const std::string&) {
  return util::Error("interception is not part of this build");
}

void StandInInterception::KillZombies() { NotBuilt("KillZombies"); }
void StandInInterception::WatchOptSorvel(const std::string&) { NotBuilt("WatchOptSorvel"); }

void StandInProxy::userProxy(ProxyArgs args) {
  if (!args.queues || !args.secEvents) return;
  std::shared_ptr<log::Logger> kafka;
  if (!args.kafkaLogDir.empty()) {
    auto k = proxy::kafkaLogger(args.kafkaLogDir, args.fileLogLevel, int(args.kafkaLogSize),
                                int(args.kafkaLogNum));
    if (k.err) log::Error("%s", k.err.What());
    kafka = k.value;
  }
  log::Info("invoking qvn-common");
  if (args.mode != "qvn-common") {
    log::Error("qvn-common err: %s", "unknown command: " + args.mode);
    return;
  }
  NotBuilt("proxy");
  ProxyQueues& q = *args.queues;
  auto answer = [&](int side, const UserProxyInfoPtr& rec) {
    if (observer_) observer_(side, rec);
    if (!rec || rec->MsgType != USER_PROXY_DUMP) return;
    for (int i = side == 1 ? 4 : 1; i > 0; i--)
      q.dumpChan[side]->send(std::make_shared<QVNDumpInfo>());
  };
  // Each side counts as handled while its records are taken: here, or by the real handlers.
  std::optional<ProxyQueues::Handler> client, server;
  if (clientSide_) client.emplace(q, proxy::kClientSide);
  if (serverSide_) server.emplace(q, proxy::kServerSide);
  util::SetTaskState("taking control records");
  // A side's queues, or queues nobody sends on when the real handler takes that side.
  auto clientData = clientSide_ ? q.proxyDataChan[0] : util::MakeChan<UserProxyInfoPtr>();
  auto clientCA = clientSide_ ? q.cacertChan[0] : util::MakeChan<CACertPtr>();
  auto serverData = serverSide_ ? q.proxyDataChan[1] : util::MakeChan<UserProxyInfoPtr>();
  auto serverCA = serverSide_ ? q.cacertChan[1] : util::MakeChan<CACertPtr>();
  for (;;) {
    util::Select(util::Recv(clientData, [&](UserProxyInfoPtr r) { answer(0, r); }),
                 util::Recv(serverData, [&](UserProxyInfoPtr r) { answer(1, r); }),
                 util::Recv(clientCA), util::Recv(serverCA),
                 util::Recv(q.enable, [](bool, bool ok) {
                   if (ok) NotBuilt("proxy listener");
                 }));
  }
}

void KernelOnlyTopology::topology(TopologyArgs args) {
  util::SetTaskState("taking resync requests and resolve signals");
  for (bool open = true; open;) {
    util::Select(util::Recv(args.resync, [&](std::string, bool ok) { open = ok; }),
                 util::Recv(agent_.resolveTrigger));
  }
}

}  // namespace nk::nodekeep
