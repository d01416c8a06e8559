#pragma once
// The kernel transport seam: a connection to the kernel module's generic-netlink family. The real
// transport is a libnl socket; tests plug in a fake kernel on a datagram socket pair.

#include <functional>
#include <memory>
#include <string_view>

struct nl_msg;

namespace nk::nodekeep::kernel {

class KernelConn {
 public:
  virtual ~KernelConn() = default;
  // The descriptor the receive loop polls and reads, one datagram per message.
  virtual int Fd() const = 0;
  // The family's numeric ID: the type of every request and of every family message.
  virtual int Family() const = 0;
  // Sends the request, completing its port ID and request flag, and frees it. Null is ignored;
  // the result is not looked at (the kernel answers only through the receive loop).
  virtual void Send(nl_msg* msg) = 0;
};

class KernelTransport {
 public:
  virtual ~KernelTransport() = default;
  // The receiving connection; its set-up texts go to standard output and standard error. None on
  // failure.
  virtual std::unique_ptr<KernelConn> ConnectReceiver() = 0;
  // The removal connection (setup_sorvel_netlink); its texts go to the log. None on failure.
  virtual std::unique_ptr<KernelConn> ConnectRemover() = 0;
};

// Writes a text of the receiving connection's set-up (and of the link's keeper) straight to the
// process's standard error when `err`, else to its standard output.
void StdConsole(bool err, std::string_view text);

// Generic netlink through libnl: the family "SORVEL" looked up in a fresh controller cache. The
// receiving connection's set-up texts go to standard output and error.
class LibnlTransport final : public KernelTransport {
 public:
  std::unique_ptr<KernelConn> ConnectReceiver() override;
  std::unique_ptr<KernelConn> ConnectRemover() override;
};

}  // namespace nk::nodekeep::kernel
