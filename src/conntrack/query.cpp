#include "conntrack/query.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>

#include "conntrack/socket.h"
#include "ipdetect/netlink.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace nk::conntrack {

namespace {

constexpr uint16_t kCtaTupleOrig = 1;
constexpr uint16_t kCtaTupleReply = 2;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kTCPEstablished = 3;
// A request's answer arrives at once; a kernel that stays silent must not hold the caller.
constexpr util::Duration kAnswerTimeout = std::chrono::seconds(5);
// A lookup by a full tuple matches one entry; an answer of more messages is not one we asked for.
constexpr size_t kMaxAnswerMessages = 64;

// Go's strconv.ParseUint(s, 10, bits) with its error texts.
util::Result<uint64_t> ParseUint(const std::string& s, int bits) {
  uint64_t v = 0;
  if (s.empty())
    return {0, util::Error(util::gofmt("strconv.ParseUint: parsing %q: invalid syntax", s))};
  for (char c : s) {
    if (c < '0' || c > '9') {
      return {0, util::Error(util::gofmt("strconv.ParseUint: parsing %q: invalid syntax", s))};
    }
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || (bits < 64 && v >> bits != 0)) {
    return {0, util::Error(util::gofmt("strconv.ParseUint: parsing %q: value out of range", s))};
  }
  return {v, {}};
}

std::string Dotted(std::span<const uint8_t> b) {
  return util::gofmt("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

Message Owned(const ipdetect::NetlinkMessage& m) {
  return {{m.Header.nlmsg_len, m.Header.nlmsg_type, m.Header.nlmsg_flags, m.Header.nlmsg_seq,
           m.Header.nlmsg_pid},
          {m.Data.begin(), m.Data.end()}};
}

// One request and its answer: the messages that are neither errors nor the end of a dump.
util::Result<std::vector<Message>> Exchange(const std::vector<uint8_t>& req) {
  auto [sock, err] = Socket::Open({.recvTimeout = kAnswerTimeout});
  if (err) return {{}, err};
  if (auto e = sock->Send(req)) return {{}, e};
  std::vector<Message> batch;
  std::vector<uint8_t> buf(kRecvBufferSize);
  // The request asks for an acknowledgement, so the answer always ends with an error message
  // (code 0 for success) or, for a multi-part answer, a done message.
  for (;;) {
    auto [dgram, rerr] = sock->Recv(buf);
    if (rerr) return {{}, rerr};
    auto [msgs, perr] = ipdetect::ParseNetlinkMessages(dgram);
    if (perr) return {{}, perr};
    for (const auto& m : msgs) {
      if (m.Header.nlmsg_type == NLMSG_DONE) return {std::move(batch), {}};
      if (m.Header.nlmsg_type != NLMSG_ERROR) {
        if (batch.size() >= kMaxAnswerMessages) {
          return {{}, util::Error("netlink receive: answer too long")};
        }
        batch.push_back(Owned(m));
        continue;
      }
      if (m.Data.size() < 4) {
        log::Error("Error netlink message with invalid payload: %+v", Owned(m));
        return {{}, util::Error("netlink receive: invalid error message")};
      }
      int32_t code;
      memcpy(&code, m.Data.data(), 4);
      if (code != 0) {
        log::Error("Error netlink message type received with errno=%d: %+v", code, Owned(m));
        return {{}, util::Error("netlink receive: " + ErrnoText(-code))};
      }
      return {std::move(batch), {}};
    }
  }
}

}  // namespace

util::Result<HostPort> SplitHostPort(const std::string& hostport) {
  auto missing = [&](const char* why) {
    return util::Result<HostPort>{{}, util::Error(util::gofmt("address %s: %s", hostport, why))};
  };
  std::string host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string::npos) return missing("missing ']' in address");
    if (end + 1 == hostport.size()) return missing("missing port in address");
    if (hostport[end + 1] != ':') return missing("missing port in address");
    host = hostport.substr(1, end - 1);
    port = hostport.substr(end + 2);
    if (port.find(':') != std::string::npos) return missing("too many colons in address");
  } else {
    auto i = hostport.rfind(':');
    if (i == std::string::npos) return missing("missing port in address");
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return missing("too many colons in address");
    port = hostport.substr(i + 1);
  }
  auto [v, err] = ParseUint(port, 16);
  if (err) return {{}, err};
  return {{host, static_cast<uint16_t>(v)}, {}};
}

util::Result<AttrValue> MakeIPAttr(const std::string& ip, uint16_t attrType) {
  if (attrType != 1 && attrType != 2) {
    return {{}, log::Error("invalid attrType %d", attrType)};
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto dot = ip.find('.', start);
    parts.push_back(ip.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return {{}, log::Error("invalid address %s", ip)};
  AttrValue a{attrType, {}, false, true};
  for (const auto& p : parts) {
    auto [v, err] = ParseUint(p, 64);
    if (err) {
      log::Error(err);
      return {{}, err};
    }
    if (v > 255) return {{}, log::Error("invalid address component %d", v)};
    a.Payload.push_back(static_cast<uint8_t>(v));
  }
  return {std::move(a), {}};
}

AttrValue MakeIPTupleAttr(const AttrValue& src, const AttrValue& dst) {
  std::array<AttrValue, 2> in{src, dst};
  return {1, EncodeAttrs(in), true, false};
}

AttrValue MakeProtoNumAttr(uint8_t proto) { return {1, {proto}, false, false}; }

AttrValue MakeSrcPortAttr(uint16_t port) {
  return {2, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}, false, true};
}

AttrValue MakeDstPortAttr(uint16_t port) {
  return {3, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}, false, true};
}

AttrValue MakeTupleProtoAttr(const AttrValue& proto, const AttrValue& srcPort,
                             const AttrValue& dstPort) {
  std::array<AttrValue, 3> in{proto, srcPort, dstPort};
  return {2, EncodeAttrs(in), true, false};
}

util::Result<std::vector<uint8_t>> BuildTupleRequest(uint16_t msgType, bool reply,
                                                     const std::string& srcIP, uint16_t srcPort,
                                                     const std::string& dstIP, uint16_t dstPort,
                                                     uint32_t seq, uint32_t pid) {
  auto src = MakeIPAttr(srcIP, 1);
  if (src.err) return {{}, src.err};
  auto dst = MakeIPAttr(dstIP, 2);
  if (dst.err) return {{}, dst.err};
  std::array<AttrValue, 2> parts{
      MakeIPTupleAttr(src.value, dst.value),
      MakeTupleProtoAttr(MakeProtoNumAttr(kProtoTCP), MakeSrcPortAttr(srcPort),
                         MakeDstPortAttr(dstPort))};
  std::array<AttrValue, 1> tuple{
      AttrValue{reply ? kCtaTupleReply : kCtaTupleOrig, EncodeAttrs(parts), true, false}};
  std::vector<uint8_t> attrs = EncodeAttrs(tuple);

  nfgenmsg nfg{AF_INET, NFNETLINK_V0, 0};
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + sizeof nfg + attrs.size());
  h.nlmsg_type = msgType;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = pid;
  std::vector<uint8_t> msg(h.nlmsg_len);
  memcpy(msg.data(), &h, sizeof h);
  memcpy(msg.data() + sizeof h, &nfg, sizeof nfg);
  memcpy(msg.data() + sizeof h + sizeof nfg, attrs.data(), attrs.size());
  return {std::move(msg), {}};
}

util::Error parseTupleIP(std::span<const uint8_t> b, Tuple& t) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return log::Error(err);
  for (const Attr& a : attrs) {
    if (a.Typ != 1 && a.Typ != 2) return log::Error("Unknown Tuple IP attr type %d", a.Typ);
    if (a.Msg.size() != 4) return log::Error("len(buf)=%d", a.Msg.size());
    (a.Typ == 1 ? t.src : t.dst) = Dotted(a.Msg);
  }
  if (t.src.empty() || t.dst.empty()) return util::Error("invalid tuple IP");
  return {};
}

util::Error parseTupleProto(std::span<const uint8_t> b, Tuple& t) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return err;
  for (const Attr& a : attrs) {
    switch (a.Typ) {
      case 1:
        if (a.Msg.empty()) return util::Error("short protocol number");
        t.proto = a.Msg[0];
        break;
      case 2:
      case 3:
        if (a.Msg.size() < 2) return util::Error("short port");
        (a.Typ == 2 ? t.srcPort : t.dstPort) = BigEndian16(a.Msg);
        break;
      default:
        return util::Error(util::gofmt("Unknown proto attr type %d", a.Typ));
    }
  }
  if (t.srcPort == 0 || t.dstPort == 0) return util::Error("invalid tuple proto zero port");
  return {};
}

util::Result<Tuple> parseTuple(std::span<const uint8_t> b) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return {{}, err};
  Tuple t;
  for (const Attr& a : attrs) {
    if (a.Typ == 1) {
      if (auto e = parseTupleIP(a.Msg, t)) return {{}, e};
    } else if (a.Typ == 2) {
      if (auto e = parseTupleProto(a.Msg, t)) return {{}, e};
    } else {
      log::Error("Unknown Tuple attribute type %d", a.Typ);
    }
  }
  if (t.src.empty() || t.dst.empty() || t.srcPort == 0 || t.dstPort == 0) {
    return {{}, util::Error("invalid tuple")};
  }
  return {std::move(t), {}};
}

util::Result<bool> parseProtoInfoTCP(std::span<const uint8_t> b) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return {false, err};
  for (const Attr& a : attrs) {
    if (a.Typ != 1) continue;
    if (a.Msg.empty()) return {false, util::Error("no data for TCP state")};
    return {a.Msg[0] == kTCPEstablished, {}};
  }
  return {false, {}};
}

util::Result<bool> parseProtoInfo(std::span<const uint8_t> b) {
  auto [attrs, err] = parseAttrs(b);
  if (err) return {false, err};
  if (attrs.empty()) return {false, {}};
  if (attrs[0].Typ != 1) {
    return {false, util::Error(util::gofmt("Unsupported ProtoInfo attr type %d", attrs[0].Typ))};
  }
  return parseProtoInfoTCP(attrs[0].Msg);
}

util::Result<Entry> parseReply(std::span<const uint8_t> payload) {
  if (payload.size() < sizeof(nfgenmsg)) return {{}, util::Error("short nfgenmsg")};
  auto [attrs, err] = parseAttrs(payload.subspan(sizeof(nfgenmsg)));
  if (err) return {{}, err};
  Entry e;
  for (const Attr& a : attrs) {
    switch (a.Typ) {
      case 1:
      case 2: {
        auto t = parseTuple(a.Msg);
        if (t.err) return {{}, log::Error(t.err)};
        if (a.Typ == 1) {
          e.OrigSrcIP = t.value.src;
          e.OrigDstIP = t.value.dst;
          e.OrigSrcPort = t.value.srcPort;
          e.OrigDstPort = t.value.dstPort;
          e.Proto = t.value.proto;
        } else {
          e.ReplySrcIP = t.value.src;
          e.ReplyDstIP = t.value.dst;
          e.ReplySrcPort = t.value.srcPort;
          e.ReplyDstPort = t.value.dstPort;
        }
        break;
      }
      case 4: {
        auto est = parseProtoInfo(a.Msg);
        if (est.err) return {{}, log::Error(est.err)};
        e.Established = est.value;
        break;
      }
      case 3:
      case 7:
      case 8:
      case 11:
      case 12:
        break;
      case 5:
        log::Error("Help");
        break;
      case 6:
        log::Error("NAT Src");
        break;
      case 9:
        log::Error("Counters Orig");
        break;
      case 10:
        log::Error("Counters Reply");
        break;
      case 13:
        log::Error("NAT Dst");
        break;
      case 14:
        log::Error("Tuple Master");
        break;
      case 15:
        log::Error("Seq Adj Orig");
        break;
      case 16:
        log::Error("Seq Adj REply");
        break;
      case 18:
        log::Error("Zone");
        break;
      case 20:
        log::Error("Timestamp");
        break;
      case 21:
        log::Error("Mark Mask");
        break;
      case 22:
        log::Error("Labels");
        break;
      case 23:
        log::Error("Labels Mask");
        break;
      default:
        log::Error("Unknown attr type %d", a.Typ);
    }
  }
  if (e.OrigSrcIP.empty() || e.ReplySrcIP.empty()) return {{}, util::Error("zero length tuple")};
  return {std::move(e), {}};
}

util::Result<std::vector<Entry>> match(const std::string& src, const std::string& dst, bool reply) {
  auto s = SplitHostPort(src);
  if (s.err) return {{}, log::Error(s.err)};
  auto d = SplitHostPort(dst);
  if (d.err) return {{}, log::Error(d.err)};
  auto req = BuildTupleRequest(kMsgGet, reply, s.value.host, s.value.port, d.value.host,
                               d.value.port, 0, 0);
  if (req.err) return {{}, req.err};  // logged by the builder
  auto [batch, err] = Exchange(req.value);
  if (err) return {{}, log::Error(err)};
  std::vector<Entry> out;
  for (const auto& m : batch) {
    auto e = parseReply(m.Data);
    if (e.err) {
      log::Error(e.err);
      continue;
    }
    out.push_back(std::move(e.value));
  }
  return {std::move(out), {}};
}

util::Result<std::vector<Entry>> MatchReply(const std::string& src, const std::string& dst) {
  return match(src, dst, true);
}

util::Error Delete(const std::string& srcIP, int64_t srcPort, const std::string& dstIP,
                   int64_t dstPort) {
  for (int64_t p : {srcPort, dstPort}) {
    if (p < 0 || p > 65535) return log::Error("invalid port %d", p);
  }
  auto req = BuildTupleRequest(kMsgDelete, false, srcIP, static_cast<uint16_t>(srcPort), dstIP,
                               static_cast<uint16_t>(dstPort), 0, 0);
  if (req.err) return req.err;
  auto [batch, err] = Exchange(req.value);
  if (err) {
    log::Info(err);
    return err;
  }
  return {};
}

}  // namespace nk::conntrack
