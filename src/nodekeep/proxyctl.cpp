#include "nodekeep/proxyctl.h"

#include <atomic>

#include "log/log.h"

namespace nk::nodekeep {
namespace {

// Set while posts fail for want of room, so that the loss is logged once.
std::atomic<bool> eventChanFull{false};

}  // namespace

void sendSecEvent(const util::ChanPtr<SecEventPtr>& eventChan, const SecEventPtr& secEvent) {
  if (!eventChan || !secEvent) {
    log::Error("nil arg: eventChan or secEvent");
    return;
  }
  if (eventChan->try_send(secEvent)) {
    eventChanFull.store(false);
    log::Info("Generated security event %#v", *secEvent);
    return;
  }
  if (!eventChanFull.exchange(true))
    log::Info("Failed to generate security event, eventChan is full");
}

}  // namespace nk::nodekeep
