#include "parapet/client.h"

#include "log/log.h"
#include "util/tasks.h"

namespace nk::parapet {
void ConnStatus::SetConnected(util::Clock::Time at) {
  std::lock_guard lk(connStatusMutex_);
  connStatus_ = kConnected;
  connectTime_ = at;
}

void ConnStatus::SetDisconnected() {
  std::lock_guard lk(connStatusMutex_);
  connStatus_ = kDisconnected;
}

ConnStatus::Snapshot ConnStatus::Get() const {
  std::lock_guard lk(connStatusMutex_);
  return {connStatus_, connectTime_};
}

ParapetClient::ParapetClient(Managers m, util::ChanPtr<SecEventPtr> proxyEventChan)
    : m_(std::move(m)), proxyEventChan_(std::move(proxyEventChan)) {}

ParapetClient::Suppression ParapetClient::suppressLink(const common::LinksInfo& link) {
  std::string destName, srcName;
  bool noDestIP, noSrcIP, connect;
  {
    std::shared_lock lk(lm().LinkMutex());
    destName = link.DestName;
    srcName = link.SrcName;
    noDestIP = link.DestIP.empty();
    noSrcIP = link.SrcIP.empty();
    connect = link.Type == "CONNECT";
  }
  if (lm().FilteredNodekeepLink(link)) {
    log::Debug("link %s is a silenced nodekeep link", link.LinkID);
    return {true, true};
  }
  for (const std::string* name : {&destName, &srcName}) {
    if (lm().IgnoreLinks(*name)) {
      log::Debug("link %s is %s, suppressing", link.LinkID, *name);
      return {true, true};
    }
  }
  if (noSrcIP && noDestIP && srcName.empty() && destName.empty()) {
    log::Debug("link %s has empty source and destination IPs and names, suppressing", link.LinkID);
    return {true, false};
  }
  if (connect && noDestIP) {
    log::Debug("link %s is a CONNECT with empty destination IP, suppressing", link.LinkID);
    return {true, false};
  }
  return {};
}

void ParapetClient::SendLinksInfo(const LinkPtr& link) {
  if (!link) return;
  auto [suppress, silence] = suppressLink(*link);
  if (silence) {
    // The registry's lock may be held by whoever reports the link: silence it from a task of its
    // own, one for every link reported meanwhile.
    silence_.Post([lm = m_.lm, ids = std::vector<std::string>{link->LinkID}] { lm->Silence(ids); });
  }
  if (suppress) return;
  queues_.mainQueue->send(NewLinkMessage(link));
}

void ParapetClient::SendContainerEventsInfo(const safe::ContainerPtr& container) {
  if (!container) return;
  std::string id, name;
  {
    auto reader = container->RLocker();
    std::lock_guard lk(reader);
    id = container->operator->()->ContainerID;
    name = container->operator->()->ContainerName;
  }
  if (id == "Unidentified") return;
  if (lm().IgnoreLinks(name)) {
    log::Info("container event is %s, suppressing", name);
    return;
  }
  auto m = NewMessage(MsgKind::ContainerEventsInfo);
  m->ContainerEventsInfo = container->Reported();
  queues_.mainQueue->send(std::move(m));
}

void ParapetClient::SendDiscardLinks(std::vector<std::string> linkIDs) {
  if (linkIDs.empty()) return;
  auto m = NewMessage(MsgKind::DiscardLinks);
  m->DiscardLinks = std::move(linkIDs);
  queues_.mainQueue->send(std::move(m));
}

void ParapetClient::SendNodekeepServiceHandlingInfo(
    std::shared_ptr<common::NodekeepServiceHandlingInfo> info) {
  if (!info) return;
  auto m = NewMessage(MsgKind::NodekeepServiceHandlingInfo);
  m->NodekeepServiceHandlingInfo = std::move(info);
  queues_.mainQueue->send(std::move(m));
}

void ParapetClient::SendResync() { queues_.mainQueue->send(NewMessage(MsgKind::ResyncRequest)); }

void ParapetClient::SendCASignInfo(std::shared_ptr<common::CASignInfo> info) {
  if (!info) return;
  if (!csrMan().Ready()) {
    log::Info("CCTRL not sending CASignInfo because CA cert isn't yet available");
    return;
  }
  auto m = NewMessage(MsgKind::CASignReqInfo);
  m->CASignInfo = std::move(info);
  queues_.csrQueue->send(std::move(m));
}

void ParapetClient::SendTLSInfo(std::shared_ptr<common::TLSInfo> info) {
  if (!info) return;
  auto m = NewMessage(MsgKind::TLSInfo);
  m->TLSInfo = std::move(info);
  queues_.tlsQueue->try_send(std::move(m));
}

void ParapetClient::SendLinkStatsInfo(std::shared_ptr<common::LinkStatsInfo> info) {
  if (!info) return;
  auto m = NewMessage(MsgKind::LinkStatsInfo);
  m->LinkStatsInfo = std::move(info);
  queues_.statsQueue->try_send(std::move(m));
}

}  // namespace nk::parapet
