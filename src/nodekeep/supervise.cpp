#include "nodekeep/supervise.h"

#include "log/log.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::nodekeep {

Supervisor::Supervisor(util::Clock& clock, std::shared_ptr<Interception> interception,
                       SupervisorQueues q)
    : clock_(clock), interception_(std::move(interception)), q_(std::move(q)) {}

void Supervisor::StartEnableTimer() { enableTimer_ = clock_.NewTimer(kProxyEnableAfter); }

void Supervisor::Run() {
  if (!enableTimer_) StartEnableTimer();
  heartbeat_ = clock_.NewTimer(kHeartbeat);
  for (bool open = true; open; inputs_++) {
    util::SetTaskState(
        util::gofmt("waiting for a status word or a timer (%d inputs handled)", inputs_));
    util::Select(util::Recv(q_.status,
                            [&](std::string word, bool ok) {
                              if (ok) {
                                OnStatus(word);
                              } else {
                                open = false;
                              }
                            }),
                 util::Recv(enableTimer_->C,
                            [&] {
                              if (proxyEnabled_) return;
                              log::Info("timer fired to enable proxy listen");
                              Enable(nullptr);
                            }),
                 util::Recv(heartbeat_->C, [] { log::Info("main heartbeat"); }));
    // Re-armed after every input: the heartbeat marks 900 s without any.
    heartbeat_->Reset(kHeartbeat);
  }
}

void Supervisor::OnStatus(const std::string& word) {
  if (word == "Resync") {
    util::SetTaskState("passing Resync to the topology task");
    q_.topologyResync->send(word);
  } else if (word == "ResyncDone") {
    if (q_.istioReset) {
      util::SetTaskState("passing ResyncDone to the Istio task");
      q_.istioReset->send(true);
    }
  } else if (word == "Connection Try 3" || word == "SecurityEndTransaction") {
    if (proxyEnabled_) return;
    Enable(&word);
    enableTimer_->Stop();
  } else if (!word.starts_with("Connection Try")) {
    log::Error("unknown message=%s received on parapetClientStatusChan", word);
  }
}

void Supervisor::Enable(const std::string* word) {
  // The side files apply once per process. Exceptions may already be listed (in kubelet mode
  // the controller link adds its CA pods' before every dial): the application installs them.
  if (!interception_->DidReadFiles()) {
    (void)interception_->SetupCIDRsExceptionsFromFiles();
    auto in = interception_;
    util::StartTask("KillZombies", [in] { in->KillZombies(); });
    interception_->EnhanceNodekeepCIDRsExceptions();
    util::StartTask("WatchOptSorvel", [in, file = in->WatchedFile()] { in->WatchOptSorvel(file); });
  }
  if (word) log::Info("Parapet client status %s: enabling proxy listen", *word);
  q_.proxyEnable->send(true);
  proxyEnabled_ = true;
}

}  // namespace nk::nodekeep
