#pragma once
// The controller client record: the five manager interfaces through which the controller link
// reaches the rest of the agent, its connection status, and the outbound queues with their
// producers. The batcher and sender of the controller link drain the queues.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/records.h"
#include "safe/container.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/serial.h"

namespace nk::parapet {

using LinkPtr = std::shared_ptr<common::LinksInfo>;
using MessagePtr = std::shared_ptr<common::NodeKeepMessage>;
using SecEventPtr = std::shared_ptr<common::SecurityEventsInfo>;
using StatusChan = util::ChanPtr<std::string>;
using common::MsgKind;

// A new message of the kind, its text and kind both set.
inline MessagePtr NewMessage(MsgKind kind) {
  auto m = std::make_shared<common::NodeKeepMessage>();
  m->MsgType = common::MsgKindText(kind);
  m->Kind.kind = kind;
  return m;
}
inline MsgKind KindOf(const common::NodeKeepMessage& m) { return m.KindOf(); }

// A link ID as the agent writes it, 16 lower-case hexadecimal digits, as its number; false for
// any other text (two IDs of that form are the same text exactly when their numbers are equal).
inline bool LinkIDNumber(const std::string& id, uint64_t& n) {
  if (id.size() != 16) return false;
  n = 0;
  for (char c : id) {
    const unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                       : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                                : 16u;
    if (d == 16) return false;
    n = n << 4 | d;
  }
  return true;
}

// A new "LinksInfo" message around the registry's record, its link ID read as a number while the
// record is at hand.
inline MessagePtr NewLinkMessage(LinkPtr link) {
  auto m = NewMessage(MsgKind::LinksInfo);
  if (link && LinkIDNumber(link->LinkID, m->LinkNumber.id)) m->LinkNumber.of = link.get();
  m->LinksInfo = std::move(link);
  return m;
}

// The link registry as the controller link sees it.
class LinkManager {
 public:
  virtual ~LinkManager() = default;
  virtual bool Exists(uint64_t linkID) = 0;
  // True for links of the agent's own process other than its link to the controller.
  virtual bool FilteredNodekeepLink(const common::LinksInfo& link) = 0;
  // The links fit to report on a resync.
  virtual std::vector<LinkPtr> GetAll() = 0;
  // True for container names listed in ignore_traffic.
  virtual bool IgnoreLinks(const std::string& name) = 0;
  // The lock that guards the fields of stored link records.
  virtual std::shared_mutex& LinkMutex() = 0;
  virtual void Silence(const std::vector<std::string>& linkIDs) = 0;
  // The silenced links of those containers, now unsilenced.
  virtual std::vector<LinkPtr> UnSilence(const std::vector<std::string>& containerIDs) = 0;
  virtual void UnSilenceAll() = 0;
};

// The container map as the controller link sees it.
class ContainerManager {
 public:
  virtual ~ContainerManager() = default;
  // Every known container, host process and service endpoint.
  virtual std::vector<safe::ContainerPtr> AllContainers() = 0;
  // A copy of a stored reported record whose port map may be changed freely.
  virtual util::Result<std::shared_ptr<common::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<common::ContainerEventsInfo>& reported) = 0;
};

// The sniffed-certificate map.
class CertManager {
 public:
  virtual ~CertManager() = default;
  virtual std::vector<std::shared_ptr<common::TLSInfo>> GetAll() = 0;
};

// The pending certificate-request map.
class CSRManager {
 public:
  virtual ~CSRManager() = default;
  // True once the controller's CA is known.
  virtual bool Ready() = 0;
  virtual void SetReady(bool ready) = 0;
};

// Everything else the controller link asks of the agent.
class GenManager {
 public:
  virtual ~GenManager() = default;
  virtual util::Error AddException(const std::string& rule) = 0;
  virtual std::string ConfigDir() = 0;
  virtual util::Error DeleteAllExceptions() = 0;
  virtual void HandleContainerMDs(const std::vector<common::Ref<common::ContainerMDInfo>>& mds) = 0;
  // Applies a security message; may post status words on `status`.
  virtual void HandleSecurityMessageInfo(const common::SecurityMessageInfo& msg,
                                         const StatusChan& status) = 0;
  virtual void ReceiveCert(const common::CASignInfo& info) = 0;
  virtual void SetAllPoliciesToPermissive() = 0;
  virtual void SetParapetIP(std::vector<std::string> ips) = 0;
  virtual std::string ParapetAddr() = 0;
  virtual std::vector<std::string> ParapetIP() = 0;
  virtual uint64_t ParapetPort() = 0;
};

// The state of the controller connection, read by the kernel link's exit check and the dump.
class ConnStatus {
 public:
  static constexpr const char* kConnected = "CONNECTED";
  static constexpr const char* kDisconnected = "DISCONNECTED";

  struct Snapshot {
    std::string status;
    std::optional<util::Clock::Time> connectTime;  // the last successful set-up
  };

  void SetConnected(util::Clock::Time at);
  void SetDisconnected();
  Snapshot Get() const;

 private:
  mutable std::mutex connStatusMutex_;
  std::string connStatus_ = kDisconnected;        // guarded by connStatusMutex_
  std::optional<util::Clock::Time> connectTime_;  // guarded by connStatusMutex_
};

// Capacities of the outbound queues.
inline constexpr size_t kMainQueueCap = 100000;
inline constexpr size_t kCSRQueueCap = 100000;
inline constexpr size_t kTLSQueueCap = 100000;
inline constexpr size_t kStatsQueueCap = 10000;
// Capacity of the security-event queue the proxy posts on.
inline constexpr size_t kProxyEventCap = 10000;

// The outbound queues, made once; messages wait on them across disconnections.
struct OutboundQueues {
  util::ChanPtr<MessagePtr> mainQueue = util::MakeChan<MessagePtr>(kMainQueueCap);
  util::ChanPtr<MessagePtr> csrQueue = util::MakeChan<MessagePtr>(kCSRQueueCap);
  util::ChanPtr<MessagePtr> tlsQueue = util::MakeChan<MessagePtr>(kTLSQueueCap);
  util::ChanPtr<MessagePtr> statsQueue = util::MakeChan<MessagePtr>(kStatsQueueCap);
};

// The controller link's record. Built once before its run loop starts; its fields never change.
class ParapetClient {
 public:
  struct Managers {
    std::shared_ptr<LinkManager> lm;
    std::shared_ptr<ContainerManager> cm;
    std::shared_ptr<CertManager> certMan;
    std::shared_ptr<CSRManager> csrMan;
    std::shared_ptr<GenManager> gm;
  };

  ParapetClient(Managers m, util::ChanPtr<SecEventPtr> proxyEventChan);
  ParapetClient(const ParapetClient&) = delete;
  ParapetClient& operator=(const ParapetClient&) = delete;

  LinkManager& lm() const { return *m_.lm; }
  ContainerManager& cm() const { return *m_.cm; }
  CertManager& certMan() const { return *m_.certMan; }
  CSRManager& csrMan() const { return *m_.csrMan; }
  GenManager& gm() const { return *m_.gm; }
  const util::ChanPtr<SecEventPtr>& proxyEventChan() const { return proxyEventChan_; }
  const OutboundQueues& queues() const { return queues_; }
  ConnStatus& connStatus() { return connStatus_; }

  // Producers; a missing record is ignored by each.
  void SendLinksInfo(const LinkPtr& link);
  void SendContainerEventsInfo(const safe::ContainerPtr& container);
  void SendDiscardLinks(std::vector<std::string> linkIDs);
  void SendNodekeepServiceHandlingInfo(std::shared_ptr<common::NodekeepServiceHandlingInfo> info);
  void SendResync();
  void SendCASignInfo(std::shared_ptr<common::CASignInfo> info);
  void SendTLSInfo(std::shared_ptr<common::TLSInfo> info);
  void SendLinkStatsInfo(std::shared_ptr<common::LinkStatsInfo> info);

  struct Suppression {
    bool suppress = false;
    bool silence = false;
    friend bool operator==(const Suppression&, const Suppression&) = default;
  };
  // Whether a link is not to be reported, and whether it is to be silenced as well.
  Suppression suppressLink(const common::LinksInfo& link);

 private:
  const Managers m_;
  util::SerialTasks silence_{"Silence"};
  const util::ChanPtr<SecEventPtr> proxyEventChan_;
  OutboundQueues queues_;
  ConnStatus connStatus_;
};

}  // namespace nk::parapet
