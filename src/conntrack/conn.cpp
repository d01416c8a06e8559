#include "conntrack/conn.h"

#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "conntrack/attrs.h"
#include "conntrack/socket.h"
#include "ipdetect/netlink.h"
#include "util/gofmt.h"
#include "util/select.h"
#include "util/tasks.h"

namespace nk::conntrack {

const std::array<const char*, 12> tcpStateNames = {
    "NONE",     "SYN_SENT",  "SYN_RECV", "ESTABLISHED", "FIN_WAIT", "CLOSE_WAIT",
    "LAST_ACK", "TIME_WAIT", "CLOSE",    "LISTEN",      "MAX",      "IGNORE"};

std::string IP::String() const {
  if (!set) return "<nil>";
  return util::gofmt("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

namespace {

constexpr uint16_t kSubsysCtnetlink = 1;
constexpr uint16_t kCmdNew = 0;
constexpr uint16_t kCmdDelete = 2;
constexpr util::Duration kDumpRecvTimeout = std::chrono::seconds(5);

util::Error AttrErr(const util::Error& e) {
  return util::Error(util::gofmt("invalid tuple attr: %s", e));
}

struct TupleOut {
  IP* src;
  IP* dst;
  uint16_t* srcPort;
  uint16_t* dstPort;
  int* proto;
};

util::Error parseIP(std::span<const uint8_t> b, const TupleOut& t) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return AttrErr(err);
  for (const Attr& a : attrs) {
    if (a.Typ != 1 && a.Typ != 2) continue;  // IPv6 addresses are not read
    if (a.Msg.size() != 4)
      return util::Error(util::gofmt("invalid IPv4 address length %d", a.Msg.size()));
    IP& ip = a.Typ == 1 ? *t.src : *t.dst;
    std::copy(a.Msg.begin(), a.Msg.end(), ip.b.begin());
    ip.set = true;
  }
  return {};
}

util::Error parseProto(std::span<const uint8_t> b, const TupleOut& t) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return AttrErr(err);
  for (const Attr& a : attrs) {
    if (a.Typ == 1) {
      if (a.Msg.empty()) return util::Error("short protocol number");
      *t.proto = a.Msg[0];
    } else if (a.Typ == 2 || a.Typ == 3) {
      if (a.Msg.size() < 2) return util::Error("short port");
      *(a.Typ == 2 ? t.srcPort : t.dstPort) = BigEndian16(a.Msg);
    }
  }
  return {};
}

util::Error parseTuple(std::span<const uint8_t> b, const TupleOut& t) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return AttrErr(err);
  for (const Attr& a : attrs) {
    util::Error e;
    if (a.Typ == 1) e = parseIP(a.Msg, t);
    if (a.Typ == 2) e = parseProto(a.Msg, t);
    if (e) return e;
  }
  return {};
}

util::Error parseProtoinfoTCP(std::span<const uint8_t> b, std::string& state) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return AttrErr(err);
  for (const Attr& a : attrs) {
    if (a.Typ != 1) continue;
    if (a.Msg.empty()) return util::Error("no data for TCP state");
    if (a.Msg[0] >= tcpStateNames.size()) {
      return util::Error(util::gofmt("invalid TCP state %d", a.Msg[0]));
    }
    state = tcpStateNames[a.Msg[0]];
  }
  return {};
}

util::Error parseProtoinfo(std::span<const uint8_t> b, std::string& state) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return AttrErr(err);
  for (const Attr& a : attrs) {
    if (a.Typ != 1) continue;
    if (auto e = parseProtoinfoTCP(a.Msg, state)) return e;
  }
  return {};
}

}  // namespace

util::Result<Conn> parsePayload(std::span<const uint8_t> b) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return {{}, err};
  Conn c;
  int origProto = 0;
  for (const Attr& a : attrs) {
    util::Error e;
    switch (a.Typ) {
      case 1:
        e = parseTuple(a.Msg, {&c.OrigSrc, &c.OrigDst, &c.OrigSrcPort, &c.OrigDstPort, &origProto});
        break;
      case 2:
        e = parseTuple(a.Msg, {&c.Src, &c.Dst, &c.SrcPort, &c.DstPort, &c.Proto});
        break;
      case 4:
        e = parseProtoinfo(a.Msg, c.TCPState);
        break;
      case 18:
        if (a.Msg.size() < 2)
          e = util::Error("short zone");
        else
          c.Zone = BigEndian16(a.Msg);
        break;
      default:
        break;
    }
    if (e) return {{}, e};
  }
  return {std::move(c), {}};
}

util::Result<Parsed> ParseMessage(const nlmsghdr& h, std::span<const uint8_t> data) {
  uint16_t subsys = h.nlmsg_type >> 8;
  if (subsys != kSubsysCtnetlink) {
    return {{}, util::Error(util::gofmt("unexpected subsys_id: %d\n", subsys))};
  }
  if (data.size() < sizeof(nfgenmsg)) return {{}, util::Error("parsePayload: short nfgenmsg")};
  auto [c, err] = parsePayload(data.subspan(sizeof(nfgenmsg)));
  if (err) return {{}, util::Error(util::gofmt("parsePayload: %s", err))};
  if (c.Proto != 6) return {{}, {}};
  uint16_t cmd = h.nlmsg_type & 0xFF;
  if (cmd == kCmdNew) {
    c.MsgType = (h.nlmsg_flags & (NLM_F_CREATE | NLM_F_EXCL)) ? NfConntrackNew : NfConntrackUpdate;
  } else if (cmd == kCmdDelete) {
    c.MsgType = NfConntrackDestroy;
  } else {
    c.MsgType = NfConntrackUnknown;
  }
  return {{std::move(c), true}, {}};
}

util::Result<bool> ParseDatagram(std::span<const uint8_t> d, const ConnFn& onConn) {
  auto [msgs, err] = ipdetect::ParseNetlinkMessages(d);
  if (err) return {false, util::Error(util::gofmt("ParseNetlinkMessage %s", err))};
  for (const auto& m : msgs) {
    if (m.Header.nlmsg_type == NLMSG_ERROR) {
      return {false, util::Error("msg is some error: NLMSG_ERROR\n")};
    }
    if (m.Header.nlmsg_type == NLMSG_DONE) return {true, {}};
    auto [p, perr] = ParseMessage(m.Header, m.Data);
    if (perr) return {false, perr};
    if (!p.tcp) continue;
    if (auto e = onConn(std::move(p.conn))) return {false, e};
  }
  return {false, {}};
}

std::vector<uint8_t> DumpRequest() {
  nlmsghdr h{};
  h.nlmsg_len = sizeof(nlmsghdr) + sizeof(nfgenmsg);
  h.nlmsg_type = kSubsysCtnetlink << 8 | 1;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nfgenmsg g{AF_INET, NFNETLINK_V0, 0};
  std::vector<uint8_t> b(h.nlmsg_len);
  memcpy(b.data(), &h, sizeof h);
  memcpy(b.data() + sizeof h, &g, sizeof g);
  return b;
}

util::Result<std::vector<Conn>> Dump() {
  auto [sock, err] =
      Socket::Open({.groups = 0, .rcvbuf = kEventRcvBuf, .recvTimeout = kDumpRecvTimeout});
  if (err) return {{}, err};
  if (auto e = sock->Send(DumpRequest())) return {{}, e};
  std::vector<Conn> out;
  std::vector<uint8_t> buf(kRecvBufferSize);
  auto keep = [&](Conn&& c) -> util::Error {
    if (c.MsgType == NfConntrackUpdate) {
      out.push_back(std::move(c));
    } else {
      std::fputs(util::gofmt("msg isn't an update: %d\n", c.MsgType).c_str(), stdout);
    }
    return {};
  };
  for (;;) {
    auto [d, rerr] = sock->Recv(buf);
    if (rerr) return {{}, rerr};
    auto [done, perr] = ParseDatagram(d, keep);
    if (perr) return {{}, perr};
    if (done) return {std::move(out), {}};
  }
}

namespace {

// What the reading task and the stop action share.
struct Follower {
  std::unique_ptr<Socket> sock;  // owned by the reading task once it runs
  int wake = -1;                 // eventfd: the stop action's signal to a task in poll
  util::ChanPtr<bool> stopped = util::MakeChan<bool>(0);  // closed by the stop action
  std::once_flag once;

  ~Follower() {
    if (wake >= 0) close(wake);
  }
  void Stop() {
    std::call_once(once, [&] {
      stopped->close();
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
  }
};

util::Error ReadEvents(Follower& f, const std::function<bool(const Conn&)>& filter,
                       const util::ChanPtr<Conn>& events) {
  std::vector<uint8_t> buf(kRecvBufferSize);
  bool stop = false;
  auto queue = [&](Conn&& c) -> util::Error {
    if (!filter(c)) return {};
    if (events->try_send(c)) return {};
    util::SetTaskState("waiting for room in the event queue");
    util::Select(util::Send(events, std::move(c)), util::Recv(f.stopped, [&] { stop = true; }));
    util::SetTaskState("reading");
    return stop ? util::Error("subscription stopped") : util::Error();
  };
  for (;;) {
    pollfd fds[2] = {{f.sock->fd(), POLLIN, 0}, {f.wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Error("poll: " + ErrnoText(errno));
    }
    if (fds[1].revents != 0) return util::Error("subscription stopped");
    // Read what is queued before waiting again: one poll per burst, not per event.
    for (;;) {
      auto [d, err] = f.sock->TryRecv(buf);
      if (err) return err;
      if (d.empty()) break;
      auto [done, perr] = ParseDatagram(d, queue);
      if (perr) return perr;
      if (done) return util::Error("msg is some error: Done!\n");
    }
  }
}

}  // namespace

util::Result<Subscription> FollowWithErr(std::function<bool(const Conn&)> filter, FollowOptions o) {
  auto f = std::make_shared<Follower>();
  auto [sock, err] = Socket::Open({.groups = kEventGroups, .rcvbuf = o.rcvbuf});
  if (err) return {{}, err};
  f->sock = std::move(sock);
  f->wake = eventfd(0, EFD_CLOEXEC);
  if (f->wake < 0) return {{}, util::Error("eventfd: " + ErrnoText(errno))};
  Subscription s{util::MakeChan<Conn>(o.queue), util::MakeChan<util::Error>(1), [f] { f->Stop(); }};
  util::StartTask("conntrack events",
                  [f, filter = std::move(filter), events = s.events, errors = s.errors] {
                    util::SetTaskState("reading");
                    util::Error e = ReadEvents(*f, filter, events);
                    f->sock.reset();
                    errors->try_send(e);
                  });
  return {std::move(s), {}};
}

}  // namespace nk::conntrack
