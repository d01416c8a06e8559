#pragma once
// A netfilter netlink socket (protocol 12) over libmnl: open, size, bind, send one message,
// receive one datagram with truncation detected.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/duration.h"
#include "util/error.h"

struct mnl_socket;

namespace nk::conntrack {

// Receive buffers hold the largest datagram the kernel sends (it caps dump datagrams at 32 KiB).
inline constexpr size_t kRecvBufferSize = 64 * 1024;

class Socket {
 public:
  struct Options {
    unsigned groups = 0;            // multicast group mask to bind with
    int rcvbuf = 0;                 // forced receive buffer size in bytes; 0 leaves the default
    util::Duration recvTimeout{0};  // a receive waiting longer fails; 0 waits for ever
  };

  // On any failure nothing stays open.
  static util::Result<std::unique_ptr<Socket>> Open(const Options& o);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const;
  uint32_t PortID() const;

  // Sends one message to the kernel.
  util::Error Send(std::span<const uint8_t> msg);
  // Receives one datagram into buf. A datagram larger than buf is an error, never a cut one.
  util::Result<std::span<const uint8_t>> Recv(std::span<uint8_t> buf);
  // As Recv without waiting: an empty span when nothing is queued.
  util::Result<std::span<const uint8_t>> TryRecv(std::span<uint8_t> buf);

 private:
  explicit Socket(mnl_socket* nl) : nl_(nl) {}
  util::Result<std::span<const uint8_t>> Receive(std::span<uint8_t> buf, int flags);
  mnl_socket* nl_;
};

// The text of a system error number ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace nk::conntrack
