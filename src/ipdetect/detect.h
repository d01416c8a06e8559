#pragma once
// Address-change detector: route-netlink notifications of links and IPv4 addresses become
// detail-free signals on capacity-1 queues for the topology and the proxy.

#include <linux/netlink.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "ipdetect/netlink.h"
#include "util/chan.h"
#include "util/error.h"

struct mnl_socket;

namespace nk::ipdetect {

// Multicast groups joined: links (0x1), IPv4 addresses (0x10), IPv4 multicast routing (0x20).
inline constexpr uint32_t kIPDetectGroups = 0x31;

// A route-netlink socket bound to kIPDetectGroups.
class NetlinkIPListener {
 public:
  // Largest datagram read. Link notifications run to about 2 KB; a longer datagram is refused.
  static constexpr size_t kReadSize = 32768;

  ~NetlinkIPListener();
  NetlinkIPListener(const NetlinkIPListener&) = delete;
  NetlinkIPListener& operator=(const NetlinkIPListener&) = delete;

  int fd() const;
  const sockaddr_nl& sa() const { return sa_; }

  // One read, split into messages that view this listener's buffer until the next read. A read
  // failure logs Error "read: %s", a datagram that does not split into whole messages "parse: %s";
  // `lost` is set (with the error) when the kernel dropped notifications for want of room.
  util::Result<std::vector<NetlinkMessage>> ReadMsgs(bool* lost = nullptr);

 private:
  friend util::Result<std::unique_ptr<NetlinkIPListener>> IPListenNetlink();
  explicit NetlinkIPListener(mnl_socket* nl) : nl_(nl) {}

  mnl_socket* nl_;
  sockaddr_nl sa_{};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kReadSize);
};

// Opens and binds the socket: Error "socket: %s" or "bind: %s" on failure.
util::Result<std::unique_ptr<NetlinkIPListener>> IPListenNetlink();

// The four queues the detector offers on, each of capacity 1.
struct IPChangeQueues {
  util::ChanPtr<bool> TopologyNew, TopologyDeleted, ProxyNew, ProxyDeleted;
};

// Offers one signal per message on the queues its kind calls for, never waiting: a queue that
// already holds a signal drops the new one. Other kinds log Warning "IPDetect method comes an
// error".
void SignalChanges(std::span<const NetlinkMessage> msgs, const IPChangeQueues& q);

// The detector's loop on an open listener: returns when the socket fails (or when `stop` is
// requested, for an owner that needs to end it). Notifications the kernel dropped for want of room
// signal all four queues, since additions and removals may both be among them, and the loop goes
// on.
void RunDetector(NetlinkIPListener& listener, const IPChangeQueues& q, std::stop_token stop = {});

// The detector task: opens the listener and runs the loop; ends when either fails.
void DetectNewIP(util::ChanPtr<bool> topology_new, util::ChanPtr<bool> topology_deleted,
                 util::ChanPtr<bool> proxy_new, util::ChanPtr<bool> proxy_deleted,
                 std::stop_token stop = {});

}  // namespace nk::ipdetect
