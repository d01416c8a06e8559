#include "host/findmatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/constants.h"
#include "host/sockdiag.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::host {
namespace {

util::Error Errno(std::string_view what, int e) {
  return util::Error(std::string(what) + ": " + strerror(e));
}

// The quit test: a value ready or a closed queue; never waits.
bool QuitFired(util::Chan<bool>& quit) {
  return util::Select(util::Recv(quit), util::Default()) == 0;
}

template <class T>
bool ParseUnsigned(std::string_view s, T& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

struct HostPort {
  be32 addr;
  uint16_t port;
};

// Splits "host:port" or "[host]:port" as the usual host-and-port rules do, then marshals the host
// as an IPv4 address and takes the port modulo 65536.
util::Result<HostPort> ParseHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return util::Result<HostPort>{{}, util::Error(util::gofmt("address %s: %s", hp, why))};
  };
  std::string_view host, port;
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail("too many colons in address");
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']'");
  }
  port = hp.substr(colon + 1);
  uint64_t p = 0;
  if (!ParseUnsigned(port, p)) {
    return {{}, util::Error(util::gofmt("strconv.ParseUint: parsing %q: invalid syntax", port))};
  }
  HostPort r{{}, static_cast<uint16_t>(p)};
  if (auto err = r.addr.MarshalIPv4(host)) return {{}, err};
  return {r, {}};
}

// A sock_diag netlink socket, closed when it goes.
class DiagSocket {
 public:
  util::Error Open() {
    nl_ = mnl_socket_open(NETLINK_SOCK_DIAG);
    if (nl_ == nullptr) return Errno("netlink socket", errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return Errno("netlink bind", errno);
    portid_ = mnl_socket_get_portid(nl_);
    return {};
  }
  ~DiagSocket() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
  }

  // Sends one dump request and gathers every part of the reply up to the done message.
  util::Result<std::vector<InetDiagMsg>> Dump(const InetDiagReqV2& req) {
    alignas(nlmsghdr) uint8_t out[NLMSG_SPACE(sizeof req)] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(out);
    nlh->nlmsg_type = kSockDiagByFamily;
    nlh->nlmsg_flags = kDumpRequestFlags;
    nlh->nlmsg_seq = ++seq_;
    nlh->nlmsg_pid = portid_;
    memcpy(mnl_nlmsg_put_extra_header(nlh, sizeof req), &req, sizeof req);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
      return {{}, log::Error("%s", Errno("netlink send", errno).What())};
    }
    util::Result<std::vector<InetDiagMsg>> r;
    // A datagram larger than the buffer is refused (the library reports the cut as ENOSPC). The
    // buffer is kept by each thread that looks sockets up, and taken only by those: an array in
    // the thread's own storage would be zeroed, and held, in every thread the agent starts.
    constexpr size_t kBuf = 32768;
    static thread_local std::unique_ptr<uint8_t[]> kept;
    if (!kept) kept = std::make_unique_for_overwrite<uint8_t[]>(kBuf);
    uint8_t* buf = kept.get();
    for (bool done = false; !done;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf, kBuf);
      if (n < 0) return {{}, Errno("netlink receive", errno)};
      if (n == 0) return {{}, util::Error("netlink socket closed")};
      if (auto err = ParseDiagReply({buf, static_cast<size_t>(n)}, seq_, portid_, r.value, done)) {
        return {{}, err};
      }
    }
    return r;
  }

 private:
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

struct Owner {
  uint32_t uid;
  uint32_t inode;
};

const be32 kAllOnes{{255, 255, 255, 255}};
const be32 kZero{{0, 0, 0, 0}};
const be32 kMappedPrefix{{0, 0, 255, 255}};

// The whole tuple, not only the ports the kernel compared: an IPv4 socket with these addresses, or
// an IPv6 socket with their IPv4-mapped forms.
bool SameTuple(const InetDiagMsg& m, bool ipv6, const HostPort& src, const HostPort& dst) {
  const InetDiagSockID& id = m.ID;
  if (id.IdiagSport.Value() != src.port || id.IdiagDport.Value() != dst.port) return false;
  if (!ipv6)
    return m.IdiagFamily == AF_INET && id.IdiagSrc[0] == src.addr && id.IdiagDst[0] == dst.addr;
  auto mapped = [](const be32* a, const be32& v4) {
    return a[0] == kZero && a[1] == kZero && a[2] == kMappedPrefix && a[3] == v4;
  };
  return m.IdiagFamily == AF_INET6 && mapped(id.IdiagSrc, src.addr) &&
         mapped(id.IdiagDst, dst.addr);
}

util::Result<std::vector<InetDiagMsg>> diagQuery(bool ipv6, DiagSocket& s, const HostPort& src,
                                                 const HostPort& dst) {
  InetDiagReqV2 req{};
  req.SdiagFamily = ipv6 ? AF_INET6 : AF_INET;
  req.SdiagProtocol = IPPROTO_TCP;
  req.IdiagStates = kStateEstablished;
  req.ID.IdiagSrc[0] = src.addr;
  req.ID.IdiagDst[0] = dst.addr;
  if (ipv6) req.ID.IdiagSrc[1] = req.ID.IdiagDst[1] = kAllOnes;
  req.ID.IdiagSport.Marshal(src.port);
  req.ID.IdiagDport.Marshal(dst.port);
  return s.Dump(req);
}

util::Result<std::vector<Owner>> query(DiagSocket& s, std::string_view source,
                                       std::string_view destination) {
  auto [src, serr] = ParseHostPort(source);
  if (serr) return {{}, serr};
  auto [dst, derr] = ParseHostPort(destination);
  if (derr) return {{}, derr};
  util::Result<std::vector<Owner>> r;
  for (bool ipv6 : {false, true}) {
    auto [msgs, err] = diagQuery(ipv6, s, src, dst);
    if (err) return {{}, err};
    for (const auto& m : msgs) {
      if (SameTuple(m, ipv6, src, dst)) r.value.push_back({m.IdiagUid, m.IdiagInode});
    }
  }
  return r;
}

// Whether process `pid` (below the /proc directory `procfd`) holds the socket with this inode.
util::Result<bool> matchFD(int procfd, const char* pid, uint32_t inode) {
  std::string path = std::string(pid) + "/fd";
  int fd = openat(procfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {false, Errno("open " + path, errno)};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    close(fd);
    return {false, Errno("open " + path, errno)};
  }
  constexpr std::string_view kPrefix = "socket:[";
  char link[64];
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(fd, e->d_name, link, sizeof link);
    if (n < 0) {
      if (errno == ENOENT) continue;  // closed since the listing: not the socket we look for
      return {false, Errno("readlink " + path + "/" + e->d_name, errno)};
    }
    std::string_view text(link, static_cast<size_t>(n));
    if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) continue;
    uint64_t ino = 0;
    if (ParseUnsigned(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), ino) &&
        static_cast<uint32_t>(ino) == inode) {
      return {true, {}};
    }
  }
  return {false, {}};
}

// The process of user `o.uid` that holds socket `o.inode`.
Matches matchPid(const Owner& o, util::Chan<bool>& quit) {
  const std::string root = common::kProcRoot;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return {{}, Errno("open " + root, errno)};
  int procfd = dirfd(dir.get());
  while (dirent* e = readdir(dir.get())) {
    if (QuitFired(quit)) return {{}, util::Error(std::string(kQuitErrorText)), true};
    uint64_t pid = 0;
    if (!ParseUnsigned(std::string_view(e->d_name), pid)) continue;
    struct stat st;
    if (fstatat(procfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != o.uid) continue;
    if (matchFD(procfd, e->d_name, o.inode).value) return {{static_cast<int32_t>(pid)}, {}};
  }
  return {{}, util::Error("not found")};
}

}  // namespace

Matches FindMatch(std::string_view source, std::string_view destination, util::Chan<bool>& quit) {
  DiagSocket s;
  if (auto err = s.Open()) return {{}, err};
  if (QuitFired(quit)) return {{}, util::Error(std::string(kQuitErrorText)), true};
  auto [owners, err] = query(s, source, destination);
  if (err) return {{}, err};
  if (QuitFired(quit)) return {{}, util::Error(std::string(kQuitErrorText)), true};
  Matches r;
  for (const auto& o : owners) {
    Matches one = matchPid(o, quit);
    if (one.err) {
      one.pids.insert(one.pids.begin(), r.pids.begin(), r.pids.end());
      return one;
    }
    r.pids.push_back(one.pids[0]);
  }
  return r;
}

}  // namespace nk::host
