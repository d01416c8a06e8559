#include "testing/fake_kernel/fake_kernel.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <netlink/msg.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nk::testing {

namespace {

template <class T>
void Put(Bytes& b, const T& v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

void Pad(Bytes& b) { b.resize((b.size() + 3) & ~size_t(3)); }

template <size_t N>
void CopyText(char (&dst)[N], std::string_view s) {
  std::memset(dst, 0, N);
  std::memcpy(dst, s.data(), std::min(s.size(), N - 1));
}

// The agent's end: requests are completed as a netlink socket would (port ID, request flag) and
// offered without waiting, as the kernel drops what does not fit its queue.
class FakeConn final : public kernel::KernelConn {
 public:
  FakeConn(int fd, int family) : fd_(fd), family_(family) {}
  ~FakeConn() override { close(fd_); }
  int Fd() const override { return fd_; }
  int Family() const override { return family_; }
  void Send(nl_msg* msg) override {
    if (!msg) return;
    nlmsghdr* h = nlmsg_hdr(msg);
    h->nlmsg_flags |= NLM_F_REQUEST;
    h->nlmsg_pid = FakeKernel::kPort;
    (void)send(fd_, h, h->nlmsg_len, MSG_DONTWAIT);
    nlmsg_free(msg);
  }

 private:
  const int fd_;
  const int family_;
};

}  // namespace

kernel::topo_link TopoLink(uint64_t id, std::string_view destIP, uint32_t destPort, uint32_t type,
                           const proc::NamespaceTuple& t, int32_t tgid, int32_t ppid) {
  kernel::topo_link r{};
  r.link_id = id;
  CopyText(r.dest_ip, destIP);
  r.dest_port = destPort;
  r.net_ns = t.Net_ns;
  r.pid_ns = t.Pid_ns;
  r.uts_ns = t.Uts_ns;
  r.ipc_ns = t.Ipc_ns;
  r.ltype = type;
  r.tgid = tgid;
  r.ppid = ppid;
  return r;
}

kernel::link_details LinkDetails(uint64_t id, uint32_t dir, std::string_view srcIP,
                                 uint32_t srcPort, uint32_t destPort, uint32_t l7,
                                 uint64_t socket) {
  kernel::link_details r{};
  r.dir = dir;
  r.link_id = id;
  r.socket_id = socket;
  r.socket_ts = 7;
  r.cum_bytes_tx = 100;
  r.cum_bytes_rx = 200;
  r.rid = 3;
  r.timestamp = 1700000000;
  r.l7_proto = l7;
  CopyText(r.src_ip, srcIP);
  r.src_port = srcPort;
  r.dest_port = destPort;
  for (size_t i = 0; i < sizeof r.payload; i++) r.payload[i] = uint8_t(i);
  return r;
}

Bytes CertificateRecord(uint64_t link, uint64_t socket, uint32_t word, std::string_view payload,
                        std::optional<uint32_t> sz) {
  kernel::x509_certificate r{};
  r.sz = sz.value_or(static_cast<uint32_t>(payload.size()));
  r.tls_version_cipher_suite = word;
  r.link_id = link;
  r.socket_id = socket;
  std::memcpy(r.payload, payload.data(), std::min(payload.size(), sizeof r.payload));
  return RecordBytes(r);
}

Bytes FamilyFrame(int family, uint32_t seq, uint8_t cmd, std::span<const uint8_t> record,
                  uint16_t attr) {
  Bytes b;
  Put(b, nlmsghdr{0, uint16_t(family), 0, seq, 0});
  Put(b, genlmsghdr{cmd, 1, 0});
  Put(b, nlattr{uint16_t(NLA_HDRLEN + record.size()), attr});
  const size_t at = b.size();
  b.resize(at + record.size());
  if (!record.empty()) std::memcpy(b.data() + at, record.data(), record.size());
  Pad(b);
  const uint32_t len = static_cast<uint32_t>(b.size());
  std::memcpy(b.data(), &len, sizeof len);
  return b;
}

Bytes ErrorFrame(uint32_t seq, int32_t code, uint32_t reqSeq) {
  Bytes b;
  Put(b, nlmsghdr{uint32_t(sizeof(nlmsghdr) + sizeof(nlmsgerr)), NLMSG_ERROR, 0, seq, 0});
  nlmsgerr e{};
  e.error = code;
  e.msg = nlmsghdr{20, FakeKernel::kFamily, NLM_F_REQUEST, reqSeq, FakeKernel::kPort};
  Put(b, e);
  return b;
}

uint32_t Request::U32(uint16_t a) const {
  uint32_t v = 0;
  auto it = attrs.find(a);
  if (it != attrs.end() && it->second.size() == sizeof v) std::memcpy(&v, it->second.data(), 4);
  return v;
}

uint64_t Request::U64(uint16_t a) const {
  uint64_t v = 0;
  auto it = attrs.find(a);
  if (it != attrs.end() && it->second.size() == sizeof v) std::memcpy(&v, it->second.data(), 8);
  return v;
}

std::string Request::Text(uint16_t a) const {
  auto it = attrs.find(a);
  if (it == attrs.end() || it->second.empty() || it->second.back() != 0) return "<not a text>";
  return std::string(it->second.begin(), it->second.end() - 1);
}

std::optional<Request> ParseRequest(std::span<const uint8_t> d, int family, std::string* why) {
  auto fail = [&](std::string w) -> std::optional<Request> {
    *why = std::move(w);
    return std::nullopt;
  };
  nlmsghdr h;
  genlmsghdr g;
  if (d.size() < sizeof h + sizeof g) return fail("short request");
  std::memcpy(&h, d.data(), sizeof h);
  std::memcpy(&g, d.data() + sizeof h, sizeof g);
  if (h.nlmsg_len != d.size())
    return fail("length " + std::to_string(h.nlmsg_len) + " != datagram");
  if (h.nlmsg_type != family) return fail("type " + std::to_string(h.nlmsg_type));
  if (h.nlmsg_flags != NLM_F_REQUEST) return fail("flags " + std::to_string(h.nlmsg_flags));
  if (h.nlmsg_pid != FakeKernel::kPort) return fail("port " + std::to_string(h.nlmsg_pid));
  if (g.version != 0 || g.reserved != 0) return fail("genl version/reserved not 0");
  Request r;
  r.cmd = g.cmd;
  r.seq = h.nlmsg_seq;
  for (size_t at = sizeof h + sizeof g; at < d.size();) {
    nlattr a;
    if (d.size() - at < sizeof a) return fail("attribute head cut");
    std::memcpy(&a, d.data() + at, sizeof a);
    if (a.nla_len < sizeof a || a.nla_len > d.size() - at) return fail("attribute length");
    r.order.push_back(a.nla_type);
    r.attrs[a.nla_type] = Bytes(d.begin() + at + sizeof a, d.begin() + at + a.nla_len);
    at += (a.nla_len + 3) & ~size_t(3);
  }
  return r;
}

FakeKernel::~FakeKernel() {
  if (rx_ >= 0) close(rx_);
  if (rm_ >= 0) close(rm_);
  for (int fd : old_rx_) close(fd);
  for (int fd : old_rm_) close(fd);
}

std::unique_ptr<kernel::KernelConn> FakeKernel::connect(bool remover) {
  std::lock_guard lk(mu_);
  if (fail_) return nullptr;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  int& end = remover ? rm_ : rx_;
  if (end >= 0) (remover ? old_rm_ : old_rx_).push_back(end);
  end = sv[1];
  if (!remover) connects_++;
  cv_.notify_all();
  return std::make_unique<FakeConn>(sv[0], family_);
}

std::unique_ptr<kernel::KernelConn> FakeKernel::ConnectReceiver() { return connect(false); }
std::unique_ptr<kernel::KernelConn> FakeKernel::ConnectRemover() { return connect(true); }

void FakeKernel::FailConnects(bool fail) {
  std::lock_guard lk(mu_);
  fail_ = fail;
}

bool FakeKernel::WaitConnects(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return connects_ >= n; });
}

int FakeKernel::Connects() {
  std::lock_guard lk(mu_);
  return connects_;
}

int FakeKernel::ReceiverFd() {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(10), [&] { return rx_ >= 0; });
  return rx_;
}

bool FakeKernel::Send(std::span<const uint8_t> datagram) {
  return send(ReceiverFd(), datagram.data(), datagram.size(), 0) == ssize_t(datagram.size());
}

bool FakeKernel::SendAll(const std::vector<Bytes>& datagrams) {
  const int fd = ReceiverFd();
  constexpr size_t kBatch = 256;
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (size_t at = 0; at < datagrams.size();) {
    const size_t n = std::min(kBatch, datagrams.size() - at);
    for (size_t i = 0; i < n; i++) {
      const Bytes& d = datagrams[at + i];
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    if (sent <= 0) return false;
    at += size_t(sent);
  }
  return true;
}

std::optional<Request> FakeKernel::Next(std::chrono::milliseconds wait, bool remover) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<int> fds;
    {
      std::lock_guard lk(mu_);
      fds = remover ? old_rm_ : old_rx_;
      if (int cur = remover ? rm_ : rx_; cur >= 0) fds.push_back(cur);
    }
    // Requests of earlier connections first, as they were sent before the newer ones.
    uint8_t buf[8192];
    for (int fd : fds) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::string why;
      auto r = ParseRequest({buf, size_t(n)}, family_, &why);
      if (!r) r = Request{.bad = why};
      return r;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    poll(p.data(), p.size(), static_cast<int>(std::min<int64_t>(left.count(), 20)));
  }
}

std::vector<Request> FakeKernel::Pending(bool remover) {
  std::vector<Request> out;
  while (auto r = Next(std::chrono::milliseconds(0), remover)) out.push_back(*r);
  return out;
}

}  // namespace nk::testing
