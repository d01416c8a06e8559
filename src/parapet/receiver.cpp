// The receiver of one connection: reads the controller's values and dispatches each message.

#include "log/log.h"
#include "parapet/link.h"
#include "rusage/monitor.h"
#include "util/tasks.h"

namespace nk::parapet {
namespace {

// A value that took more than this while it was decoded has its memory handed back to the system
// once it is gone: the allocator would otherwise keep the pages for good.
constexpr uint64_t kHandBackAfter = 4 << 20;

void HandBackMemory(RecordDecoder& dec) {
  if (dec.LastValueBytes() <= kHandBackAfter) return;
  dec.ShrinkBuffer();
  rusage::ReleaseFreeMemory();
}

}  // namespace

void ParapetLink::parapetConnectionReceiver(std::shared_ptr<Conn> conn, StatusChan statusChan,
                                            util::ChanPtr<bool> closeNotifyCh,
                                            util::ChanPtr<std::string> resyncReplyCh) {
  if (!conn) return void(log::Error("nil conn"));
  if (!statusChan) return void(log::Error("nil statusChan"));
  if (!closeNotifyCh) return void(log::Error("nil closeNotifyCh"));
  log::Info("started Parapet connection receiver");

  bool forgotten = false;
  RecordDecoder dec(*conn);
  conn->SetReadDeadline({});  // reads have no time limit
  LinkManager& lm = client_.lm();
  GenManager& gm = client_.gm();

  for (bool open = true; open;) {
    if (closeNotifyCh->try_recv()) {  // the sender has closed the connection
      forgotten = true;
      break;
    }
    common::NodeKeepMessages list;
    util::SetTaskState("reading from Parapet");
    if (auto err = dec.Decode(list)) {
      log::Error("Parapet client receive error -- closing connection: %s", err.What());
      HandBackMemory(dec);
      break;
    }
    log::Info("received %d messages from Parapet", list.size());
    util::SetTaskState("handling messages from Parapet");
    for (const auto& m : list) {
      if (!m) continue;
      const std::string& kind = m->MsgType;
      if (kind == "Error") {
        log::Error("received error from Parapet -- closing connection");
        open = false;
        break;
      } else if (kind == "Resync") {
        log::Error("received Resync command from Parapet");
        statusChan->send("Resync");
      } else if (kind == "ResyncAllow" || kind == "ResyncDeny") {
        log::Info("Parapet client received %s from Parapet", kind);
        if (!resyncReplyCh || !resyncReplyCh->try_send(kind))
          log::Error("failed to enqueue %s on full resyncReplyCh", kind);
      } else if (kind == "CASignInfo") {
        log::Info("received CASignInfo from Parapet");
        if (m->CASignInfo) {
          gm.ReceiveCert(*m->CASignInfo);
        } else {
          log::Error("received empty CASignInfo from Parapet");
        }
      } else if (kind == "ContainerMDs") {
        log::Info("received ContainerMDs from Parapet");
        gm.HandleContainerMDs(m->ContainerMDs);
      } else if (kind == "DiscardLinks") {
        log::Info("received %d Discard Links command from Parapet", m->DiscardLinks.size());
        lm.Silence(m->DiscardLinks);
      } else if (kind == "UndiscardLinksCIDs") {
        log::Info("received %d UndiscardLinksCIDs from Parapet: %v", m->UndiscardLinksCIDs.size(),
                  m->UndiscardLinksCIDs);
        for (const auto& link : lm.UnSilence(m->UndiscardLinksCIDs)) {
          if (!link) continue;
          client_.SendLinksInfo(link);
          log::Debug("re-sent LinksInfo for %s due to UndiscardLinksCIDs", link->LinkID);
        }
      } else if (kind == "SecurityMessageInfo") {
        log::Info("received SecurityMessageInfo from Parapet");
        if (m->SecurityMessageInfo) {
          gm.HandleSecurityMessageInfo(*m->SecurityMessageInfo, statusChan);
        } else {
          log::Error("security message is nil");
        }
      } else {
        log::Error("received Unknown message type %s from Parapet", kind);
      }
    }
    list.clear();
    HandBackMemory(dec);
  }
  if (forgotten) return;
  conn->Close();
  closeNotifyCh->try_send(true);
  if (resyncReplyCh && !resyncReplyCh->try_send("Connection Closed"))
    log::Error("Failed to enqueue 'Connection Closed' on full resyncReplyCh");
}

}  // namespace nk::parapet
