#include "ipdetect/detect.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.h"

namespace nk::ipdetect {
namespace {

std::string ErrnoText(int e) { return strerror(e); }

struct OwnedFd {
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  const int fd;
};

struct Kind {
  uint16_t type;
  bool added;                 // the "new" queues, else the "deleted" ones
  const char* topology_line;  // Info when the topology queue takes the signal
  const char* proxy_line;     // Info when the proxy queue takes the signal
};

constexpr Kind kKinds[] = {
    {RTM_NEWADDR, true, "New IP addrress for topology is added",
     "New IP address for proxy is added"},
    {RTM_NEWLINK, true, "New IP Link for topology is added", "New IP Link for proxy is added"},
    {RTM_DELADDR, false, "Deleted IP Address for topoloy is detected",
     "Deleted IP Addrress for proxy is detected"},
    {RTM_DELLINK, false, "Deleted IP Link for topology is detected",
     "Deleted IP Link for proxy is detected"},
};

}  // namespace

NetlinkIPListener::~NetlinkIPListener() { mnl_socket_close(nl_); }

int NetlinkIPListener::fd() const { return mnl_socket_get_fd(nl_); }

util::Result<std::unique_ptr<NetlinkIPListener>> IPListenNetlink() {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (nl == nullptr) return {nullptr, log::Error("socket: %s", ErrnoText(errno))};
  std::unique_ptr<NetlinkIPListener> l(new NetlinkIPListener(nl));
  if (mnl_socket_bind(nl, kIPDetectGroups, MNL_SOCKET_AUTOPID) < 0) {
    return {nullptr, log::Error("bind: %s", ErrnoText(errno))};
  }
  socklen_t len = sizeof l->sa_;
  if (getsockname(l->fd(), reinterpret_cast<sockaddr*>(&l->sa_), &len) != 0) {
    return {nullptr, log::Error("bind: %s", ErrnoText(errno))};
  }
  return {std::move(l), {}};
}

util::Result<std::vector<NetlinkMessage>> NetlinkIPListener::ReadMsgs(bool* lost) {
  ssize_t n;
  do {
    n = recv(fd(), buf_.data(), buf_.size(), MSG_TRUNC);  // n is the datagram's whole length
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (lost != nullptr) *lost = errno == ENOBUFS;
    return {{}, log::Error("read: %s", ErrnoText(errno))};
  }
  if (static_cast<size_t>(n) > buf_.size()) {
    return {{},
            log::Error("parse: %s", "netlink datagram of " + std::to_string(n) +
                                        " bytes exceeds the read buffer")};
  }
  auto r = ParseNetlinkMessages({buf_.data(), static_cast<size_t>(n)});
  if (r.err) return {{}, log::Error("parse: %s", r.err.What())};
  return r;
}

void SignalChanges(std::span<const NetlinkMessage> msgs, const IPChangeQueues& q) {
  for (const auto& m : msgs) {
    const Kind* kind = nullptr;
    for (const auto& k : kKinds) {
      if (k.type == m.Header.nlmsg_type) kind = &k;
    }
    if (kind == nullptr) {
      log::Warn("IPDetect method comes an error");
      continue;
    }
    auto& topology = kind->added ? q.TopologyNew : q.TopologyDeleted;
    auto& proxy = kind->added ? q.ProxyNew : q.ProxyDeleted;
    if (topology->try_send(true)) log::Info(kind->topology_line);
    if (proxy->try_send(true)) log::Info(kind->proxy_line);
  }
}

void RunDetector(NetlinkIPListener& listener, const IPChangeQueues& q, std::stop_token stop) {
  const OwnedFd wake(eventfd(0, EFD_CLOEXEC));
  if (wake.fd < 0) {
    log::Error("Could not read netlink: %s", ErrnoText(errno));
    return;
  }
  // Declared after `wake`, so it is gone before the descriptor is closed.
  std::stop_callback on_stop(stop, [&wake] {
    uint64_t one = 1;
    (void)!write(wake.fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error("Could not read netlink: %s", ErrnoText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    bool lost = false;
    auto [msgs, err] = listener.ReadMsgs(&lost);
    if (lost) {
      // The socket overflowed during a burst: whatever was dropped, the receivers must re-read.
      for (const auto* ch : {&q.TopologyNew, &q.TopologyDeleted, &q.ProxyNew, &q.ProxyDeleted}) {
        (*ch)->try_send(true);
      }
      continue;
    }
    if (err) {
      log::Error("Could not read netlink: %s", err.What());
      break;
    }
    SignalChanges(msgs, q);
  }
}

void DetectNewIP(util::ChanPtr<bool> topology_new, util::ChanPtr<bool> topology_deleted,
                 util::ChanPtr<bool> proxy_new, util::ChanPtr<bool> proxy_deleted,
                 std::stop_token stop) {
  auto [listener, err] = IPListenNetlink();
  if (err) {
    log::Error("IPListenNetlink comes with an error: %s", err.What());
    return;
  }
  RunDetector(*listener,
              {std::move(topology_new), std::move(topology_deleted), std::move(proxy_new),
               std::move(proxy_deleted)},
              stop);
  // The listener's socket is closed as it goes.
}

}  // namespace nk::ipdetect
