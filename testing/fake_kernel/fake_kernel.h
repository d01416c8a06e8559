#pragma once
// A fake kernel module for the kernel link: each connection is an AF_UNIX datagram socket pair
// whose agent end carries byte-exact netlink + generic-netlink frames, one message per datagram,
// as the module's family socket would. The fake sends the frames a test builds and reads back the
// agent's requests, checking their framing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodekeep/kernel/protocol.h"
#include "nodekeep/kernel/transport.h"
#include "proc/facts.h"

namespace nk::testing {

namespace kernel = nk::nodekeep::kernel;
using Bytes = std::vector<uint8_t>;

// ---- Records

kernel::topo_link TopoLink(uint64_t id, std::string_view destIP, uint32_t destPort, uint32_t type,
                           const proc::NamespaceTuple& tuple, int32_t tgid, int32_t ppid = 1);
kernel::link_details LinkDetails(uint64_t id, uint32_t dir, std::string_view srcIP,
                                 uint32_t srcPort, uint32_t destPort, uint32_t l7 = 0,
                                 uint64_t socket = 1);
// A certificate record carrying `payload` (at most 4000 bytes) with sz = its size unless given.
Bytes CertificateRecord(uint64_t link, uint64_t socket, uint32_t word, std::string_view payload,
                        std::optional<uint32_t> sz = {});
template <class T>
Bytes RecordBytes(const T& rec) {
  const auto* p = reinterpret_cast<const uint8_t*>(&rec);
  return Bytes(p, p + sizeof rec);
}

// ---- Frames

// A family message: netlink header (type = family), generic-netlink header, one attribute of type
// `attr` holding the record.
Bytes FamilyFrame(int family, uint32_t seq, uint8_t cmd, std::span<const uint8_t> record,
                  uint16_t attr = 1);
// A netlink error message (code 0: an acknowledgement) answering request `reqSeq`.
Bytes ErrorFrame(uint32_t seq, int32_t code, uint32_t reqSeq);

// ---- The agent's requests

struct Request {
  std::string bad;  // what is wrong with its framing; empty when it is sound
  uint8_t cmd = 0;
  uint32_t seq = 0;
  std::vector<uint16_t> order;  // attribute types as sent
  std::map<uint16_t, Bytes> attrs;
  uint32_t U32(uint16_t a) const;
  uint64_t U64(uint16_t a) const;
  std::string Text(uint16_t a) const;  // without its NUL
};

class FakeKernel final : public kernel::KernelTransport {
 public:
  static constexpr int kFamily = 0x1d;
  static constexpr uint32_t kPort = 4242;  // the port ID the fake gives the agent's sockets

  explicit FakeKernel(int family = kFamily) : family_(family) {}
  ~FakeKernel() override;

  std::unique_ptr<kernel::KernelConn> ConnectReceiver() override;
  std::unique_ptr<kernel::KernelConn> ConnectRemover() override;

  // Set-ups fail while this is set.
  void FailConnects(bool fail);
  // Waits up to 10 s until the receiver has connected n times.
  bool WaitConnects(int n);
  int Connects();

  // Sends one datagram to the receiving connection (waits for the first connection, and blocks
  // while its queue is full).
  bool Send(std::span<const uint8_t> datagram);
  // Sends every datagram in order, many per system call (sendmmsg), as a kernel queues them.
  bool SendAll(const std::vector<Bytes>& datagrams);
  // The next request on the receiving (or removal) connection, its framing checked (see bad);
  // none after `wait`.
  std::optional<Request> Next(std::chrono::milliseconds wait = std::chrono::seconds(10),
                              bool remover = false);
  // The requests already waiting, without blocking.
  std::vector<Request> Pending(bool remover = false);
  // The kernel end of the receiving connection, once there is one (for benchmarks).
  int ReceiverFd();

 private:
  std::unique_ptr<kernel::KernelConn> connect(bool remover);

  const int family_;
  std::mutex mu_;
  std::condition_variable cv_;
  int rx_ = -1, rm_ = -1;  // guarded by mu_: the kernel ends
  // Kernel ends of earlier connections, kept so that no request sent on them is lost.
  std::vector<int> old_rx_, old_rm_;  // guarded by mu_
  int connects_ = 0;                  // guarded by mu_
  bool fail_ = false;                 // guarded by mu_
};

// Parses and checks one request datagram of the family.
std::optional<Request> ParseRequest(std::span<const uint8_t> d, int family, std::string* why);

}  // namespace nk::testing
