// Event and dump messages into Conn records, and the datagram walk.
#include "conntrack/conn.h"

#include <gtest/gtest.h>

#include "tests/conntrack/frames.h"
#include "util/gofmt.h"

namespace nk::conntrack {
namespace {

// Tuple and Message stay qualified: query.h has a Tuple of its own.
using testframes::Nest;
using testframes::Port;
using testframes::ProtoInfo;
using testframes::Raw;
using testframes::U32;
using testframes::Zone;

const AttrValue kOrig = testframes::Tuple(1, {10, 0, 0, 1}, {10, 0, 0, 2}, 40000, 80);
const AttrValue kReply = testframes::Tuple(2, {10, 0, 0, 2}, {10, 0, 0, 1}, 80, 40000);

Conn Want(NfConntrackMsg t, std::string state, uint16_t zone = 0) {
  Conn c;
  c.MsgType = t;
  c.Proto = 6;
  c.Src = IP::V4(10, 0, 0, 2);
  c.SrcPort = 80;
  c.Dst = IP::V4(10, 0, 0, 1);
  c.DstPort = 40000;
  c.TCPState = std::move(state);
  c.OrigSrc = IP::V4(10, 0, 0, 1);
  c.OrigSrcPort = 40000;
  c.OrigDst = IP::V4(10, 0, 0, 2);
  c.OrigDstPort = 80;
  c.Zone = zone;
  return c;
}

// Parses one whole message as the datagram walk does.
util::Result<std::vector<Conn>> Walk(const std::vector<uint8_t>& d) {
  std::vector<Conn> got;
  auto [done, err] = ParseDatagram(d, [&](Conn&& c) {
    got.push_back(std::move(c));
    return util::Error();
  });
  return {got, err};
}

TEST(ConnParseTest, Messages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::vector<Conn> want;
    std::string wantErr;
  };
  Conn v6 = Want(NfConntrackNew, "SYN_SENT");
  v6.Src = v6.Dst = v6.OrigSrc = v6.OrigDst = IP{};
  auto v6tuple = [](uint16_t t, uint16_t sp, uint16_t dp) {
    return Nest(
        t,
        {Nest(1, {Raw(3, std::vector<uint8_t>(16), true), Raw(4, std::vector<uint8_t>(16), true)}),
         Nest(2, {Raw(1, {6}), Port(2, sp), Port(3, dp)})});
  };
  // A payload ending in two bytes that are no attribute.
  std::vector<uint8_t> stray = testframes::Message(0x0100, 0, {kOrig, kReply, Raw(30, {})});
  stray[stray.size() - 4] = 2;
  stray.resize(stray.size() - 2);
  reinterpret_cast<nlmsghdr*>(stray.data())->nlmsg_len -= 2;

  const std::vector<Case> cases = {
      {"new with create",
       testframes::Message(0x0100, NLM_F_CREATE, {kOrig, kReply, ProtoInfo(1)}),
       {Want(NfConntrackNew, "SYN_SENT")},
       ""},
      {"new with exclusive",
       testframes::Message(0x0100, NLM_F_EXCL, {kOrig, kReply, ProtoInfo(1)}),
       {Want(NfConntrackNew, "SYN_SENT")},
       ""},
      {"update in zone 1",
       testframes::Message(0x0100, 0, {kOrig, kReply, ProtoInfo(3), Zone(1)}),
       {Want(NfConntrackUpdate, "ESTABLISHED", 1)},
       ""},
      {"update without protocol information",
       testframes::Message(0x0100, 0, {kOrig, kReply}),
       {Want(NfConntrackUpdate, "")},
       ""},
      {"destroy",
       testframes::Message(0x0102, 0, {kOrig, kReply, ProtoInfo(7)}),
       {Want(NfConntrackDestroy, "TIME_WAIT")},
       ""},
      {"get is unknown", testframes::Message(0x0101, 0, {kOrig, kReply}), {Want(NfConntrackUnknown, "")}, ""},
      {"other attributes skipped",
       testframes::Message(0x0100, 0, {U32(3, 8), kOrig, U32(7, 100), kReply, Raw(40, {1})}),
       {Want(NfConntrackUpdate, "")},
       ""},
      {"IPv6 keeps ports, no addresses",
       testframes::Message(0x0100, NLM_F_CREATE, {v6tuple(1, 40000, 80), v6tuple(2, 80, 40000), ProtoInfo(1)}),
       {v6},
       ""},
      {"UDP dropped",
       testframes::Message(0x0100, 0,
               {testframes::Tuple(1, {1, 1, 1, 1}, {2, 2, 2, 2}, 53, 53, 17),
                testframes::Tuple(2, {2, 2, 2, 2}, {1, 1, 1, 1}, 53, 53, 17)}),
       {},
       ""},
      {"two stray bytes", stray, {}, "parsePayload: leftover attr bytes"},
      {"short zone",
       testframes::Message(0x0100, 0, {kOrig, kReply, Raw(18, {1})}),
       {},
       "parsePayload: short zone"},
      {"state out of range",
       testframes::Message(0x0100, 0, {kOrig, kReply, ProtoInfo(12)}),
       {},
       "parsePayload: invalid TCP state 12"},
      {"empty state",
       testframes::Message(0x0100, 0, {kOrig, kReply, Nest(4, {Nest(1, {Raw(1, {})})})}),
       {},
       "parsePayload: no data for TCP state"},
      {"short address",
       testframes::Message(0x0100, 0, {Nest(1, {Nest(1, {Raw(1, {10, 0, 0}, true)})}), kReply}),
       {},
       "parsePayload: invalid IPv4 address length 3"},
      {"short port",
       testframes::Message(0x0100, 0, {Nest(2, {Nest(2, {Raw(1, {6}), Raw(2, {1}, true)})})}),
       {},
       "parsePayload: short port"},
      {"malformed tuple",
       testframes::Message(0x0100, 0, {Nest(1, {}), Raw(2, {9, 0, 1, 0})}),
       {},
       "parsePayload: invalid tuple attr: invalid attr length 9 of 4 bytes"},
      {"other subsystem", testframes::Message(0x0200, 0, {kOrig}), {}, "unexpected subsys_id: 2\n"},
      {"error message", testframes::Message(NLMSG_ERROR, 0, {}), {}, "msg is some error: NLMSG_ERROR\n"},
  };
  for (const auto& c : cases) {
    auto [got, err] = Walk(c.msg);
    EXPECT_EQ(err.What(), c.wantErr) << c.name;
    if (c.wantErr.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ConnParseTest, DatagramWalk) {
  // Two records and the end of a dump in one datagram.
  auto d = testframes::Message(0x0100, NLM_F_MULTI, {kOrig, kReply, ProtoInfo(3)});
  auto second = testframes::Message(0x0100, NLM_F_MULTI, {kOrig, kReply, ProtoInfo(3), Zone(1)});
  d.insert(d.end(), second.begin(), second.end());
  nlmsghdr done{sizeof(nlmsghdr) + 4, NLMSG_DONE, NLM_F_MULTI, 0, 0};
  size_t at = d.size();
  d.resize(at + done.nlmsg_len);
  memcpy(d.data() + at, &done, sizeof done);

  std::vector<Conn> got;
  auto [ended, err] = ParseDatagram(d, [&](Conn&& c) {
    got.push_back(c);
    return util::Error();
  });
  ASSERT_FALSE(err) << err.What();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Zone, 1);

  // A message longer than the datagram.
  d.resize(d.size() - 1);
  EXPECT_EQ(ParseDatagram(d, [](Conn&&) { return util::Error(); }).err.What(),
            "ParseNetlinkMessage netlink message truncated");
  // The record callback's error ends the walk.
  auto stopped = ParseDatagram(second, [](Conn&&) { return util::Error("full"); });
  EXPECT_EQ(stopped.err.What(), "full");
}

TEST(ConnParseTest, DumpRequestBytes) {
  const std::vector<uint8_t> want = {0x14, 0, 0, 0, 0x01, 0x01, 0x01, 0x03, 0, 0,
                                     0,    0, 0, 0, 0,    0,    2,    0,    0, 0};
  EXPECT_EQ(DumpRequest(), want);
}

TEST(ConnParseTest, PrintsAddressesDotted) {
  EXPECT_EQ(util::gofmt("%v", Want(NfConntrackNew, "SYN_SENT", 1)),
            "{1 6 10.0.0.2 80 10.0.0.1 40000 SYN_SENT 10.0.0.1 40000 10.0.0.2 80 1}");
  EXPECT_EQ(util::gofmt("%v", IP{}), "<nil>");
}

}  // namespace
}  // namespace nk::conntrack
