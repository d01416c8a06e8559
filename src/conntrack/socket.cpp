#include "conntrack/socket.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

#include "util/gofmt.h"

namespace nk::conntrack {

std::string ErrnoText(int err) { return std::error_code(err, std::system_category()).message(); }

util::Result<std::unique_ptr<Socket>> Socket::Open(const Options& o) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (nl == nullptr) return {nullptr, util::Error("socket: " + ErrnoText(errno))};
  std::unique_ptr<Socket> s(new Socket(nl));
  int fd = mnl_socket_get_fd(nl);
  if (o.rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) != 0) {
    return {nullptr, util::Error("setsockopt SO_RCVBUFFORCE: " + ErrnoText(errno))};
  }
  if (o.recvTimeout.count() > 0) {
    timeval tv{};
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(o.recvTimeout).count();
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return {nullptr, util::Error("setsockopt SO_RCVTIMEO: " + ErrnoText(errno))};
    }
  }
  if (mnl_socket_bind(nl, o.groups, MNL_SOCKET_AUTOPID) != 0) {
    return {nullptr, util::Error("bind: " + ErrnoText(errno))};
  }
  return {std::move(s), {}};
}

Socket::~Socket() { mnl_socket_close(nl_); }

int Socket::fd() const { return mnl_socket_get_fd(nl_); }

uint32_t Socket::PortID() const { return mnl_socket_get_portid(nl_); }

util::Error Socket::Send(std::span<const uint8_t> msg) {
  ssize_t n = mnl_socket_sendto(nl_, msg.data(), msg.size());
  if (n < 0) return util::Error("Sendto: " + ErrnoText(errno));
  if (static_cast<size_t>(n) != msg.size()) return util::Error("Sendto: short write");
  return {};
}

util::Result<std::span<const uint8_t>> Socket::Recv(std::span<uint8_t> buf) {
  return Receive(buf, 0);
}

util::Result<std::span<const uint8_t>> Socket::TryRecv(std::span<uint8_t> buf) {
  return Receive(buf, MSG_DONTWAIT);
}

util::Result<std::span<const uint8_t>> Socket::Receive(std::span<uint8_t> buf, int flags) {
  sockaddr_nl from{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(fd(), &msg, flags);
  if (n < 0) {
    int err = errno;
    if ((flags & MSG_DONTWAIT) && (err == EAGAIN || err == EWOULDBLOCK)) return {{}, {}};
    return {{}, util::Error("Recvfrom: " + ErrnoText(err))};
  }
  if (msg.msg_flags & MSG_TRUNC) return {{}, util::Error("Recvfrom: datagram truncated")};
  if (from.nl_pid != 0) return {{}, util::Error("Recvfrom: message not from the kernel")};
  return {buf.first(static_cast<size_t>(n)), {}};
}

}  // namespace nk::conntrack
