// The lookup/delete request bytes, the attribute builders and the answer parsers.
#include "conntrack/query.h"

#include <gtest/gtest.h>

#include "tests/conntrack/frames.h"

namespace nk::conntrack {
namespace {

TEST(QueryRequestTest, LookupByReplyTupleIsByteExact) {
  auto [msg, err] = BuildTupleRequest(kMsgGet, true, "127.0.0.1", 9999, "10.1.1.1", 40000, 7, 9);
  ASSERT_FALSE(err) << err.What();
  const std::vector<uint8_t> want = {
      0x48, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 0x00,  // length 72, get, request|ack
      0x07, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,  // seq, port id
      0x02, 0x00, 0x00, 0x00,                          // nfgenmsg: AF_INET, v0, res 0
      0x34, 0x00, 0x02, 0x80,                          // reply tuple, nested, 52
      0x14, 0x00, 0x01, 0x80,                          // CTA_TUPLE_IP, nested, 20
      0x08, 0x00, 0x01, 0x40, 0x7f, 0x00, 0x00, 0x01,  // source 127.0.0.1
      0x08, 0x00, 0x02, 0x40, 0x0a, 0x01, 0x01, 0x01,  // destination 10.1.1.1
      0x1c, 0x00, 0x02, 0x80,                          // CTA_TUPLE_PROTO, nested, 28
      0x05, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00,  // protocol 6, padded
      0x06, 0x00, 0x02, 0x40, 0x27, 0x0f, 0x00, 0x00,  // source port 9999
      0x06, 0x00, 0x03, 0x40, 0x9c, 0x40, 0x00, 0x00,  // destination port 40000
  };
  EXPECT_EQ(msg, want);
}

TEST(QueryRequestTest, DeleteByOriginalTuple) {
  auto [msg, err] = BuildTupleRequest(kMsgDelete, false, "10.0.0.1", 1, "10.0.0.2", 65535, 0, 0);
  ASSERT_FALSE(err);
  ASSERT_EQ(msg.size(), 72u);
  EXPECT_EQ(msg[4], 0x02);  // delete
  EXPECT_EQ(msg[5], 0x01);
  EXPECT_EQ(msg[22], 0x01);  // original tuple
  EXPECT_EQ(msg[23], 0x80);
  EXPECT_EQ(msg[68], 0xff);
  EXPECT_EQ(msg[69], 0xff);
}

TEST(QueryRequestTest, AddressAndPortErrors) {
  struct Case {
    std::string src, dst, want;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.2:80", "address 10.0.0.1: missing port in address"},
      {"10.0.0.256:80", "10.0.0.2:80", "invalid address component 256"},
      {"[fe80::1]:80", "10.0.0.2:80", "invalid address fe80::1"},
      {"fe80::1:80", "10.0.0.2:80", "address fe80::1:80: too many colons in address"},
      {"10.0.0:80", "10.0.0.2:80", "invalid address 10.0.0"},
      {"10.0.x.1:80", "10.0.0.2:80", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"10.0.0.1:70000", "10.0.0.2:80", "strconv.ParseUint: parsing \"70000\": value out of range"},
      {"10.0.0.1:80", "10.0.0.2:65536", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"10.0.0.1:80", "10.0.0.2:-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [entries, err] = match(c.src, c.dst, true);
    EXPECT_EQ(err.What(), c.want) << c.src << " " << c.dst;
    EXPECT_TRUE(entries.empty());
  }
  EXPECT_EQ(MakeIPAttr("10.0.0.1", 3).err.What(), "invalid attrType 3");
  EXPECT_EQ(Delete("10.0.0.1", 70000, "10.0.0.2", 80).What(), "invalid port 70000");
  EXPECT_EQ(Delete("10.0.0.1", 80, "10.0.0.2", -1).What(), "invalid port -1");
}

TEST(QueryRequestTest, SplitHostPort) {
  auto hp = SplitHostPort("[::1]:443");
  ASSERT_FALSE(hp.err);
  EXPECT_EQ(hp.value.host, "::1");
  EXPECT_EQ(hp.value.port, 443);
  hp = SplitHostPort("127.0.0.1:65535");
  EXPECT_EQ(hp.value.port, 65535);
  EXPECT_TRUE(SplitHostPort(":").err);
}

// One answer payload (nfgenmsg and attributes).
std::vector<uint8_t> Answer(std::vector<AttrValue> attrs) {
  std::vector<uint8_t> b = {2, 0, 0, 0};
  auto enc = EncodeAttrs(attrs);
  b.insert(b.end(), enc.begin(), enc.end());
  return b;
}

TEST(ParseReplyTest, Answers) {
  using testframes::Nest, testframes::Port, testframes::ProtoInfo, testframes::Raw, testframes::U32;
  const AttrValue orig = testframes::Tuple(1, {10, 1, 1, 1}, {10, 1, 1, 2}, 40000, 80);
  const AttrValue reply = testframes::Tuple(2, {127, 0, 0, 1}, {10, 1, 1, 1}, 9999, 40000);
  const Entry full{true, 6,           "10.1.1.1", 40000,      "10.1.1.2",
                   80,   "127.0.0.1", 9999,       "10.1.1.1", 40000};
  Entry notEst = full;
  notEst.Established = false;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<Entry> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"established", Answer({orig, reply, ProtoInfo(3), U32(3, 0x188), U32(7, 100)}), full, ""},
      {"counters are logged and skipped",
       Answer({orig, reply, Raw(9, std::vector<uint8_t>(16)), Raw(10, std::vector<uint8_t>(16)),
               ProtoInfo(3)}),
       full, ""},
      {"unknown attribute skipped", Answer({orig, reply, Raw(40, {1, 2, 3, 4}), ProtoInfo(3)}),
       full, ""},
      {"no protocol information", Answer({orig, reply}), notEst, ""},
      {"syn sent", Answer({orig, reply, ProtoInfo(1)}), notEst, ""},
      {"empty TCP state", Answer({orig, reply, Nest(4, {Nest(1, {Raw(1, {})})})}), std::nullopt,
       "no data for TCP state"},
      {"other protocol information", Answer({orig, reply, Nest(4, {Nest(2, {})})}), std::nullopt,
       "Unsupported ProtoInfo attr type 2"},
      {"reply tuple without source",
       Answer({orig, Nest(2, {Nest(1, {Raw(2, {10, 1, 1, 1}, true)}),
                              Nest(2, {Raw(1, {6}), Port(2, 9999), Port(3, 40000)})})}),
       std::nullopt, "invalid tuple IP"},
      {"IPv6 address",
       Answer({Nest(1, {Nest(1, {Raw(3, std::vector<uint8_t>(16), true)})}), reply}), std::nullopt,
       "Unknown Tuple IP attr type 3"},
      {"short address", Answer({Nest(1, {Nest(1, {Raw(1, {10, 1, 1}, true)})}), reply}),
       std::nullopt, "len(buf)=3"},
      {"zero port", Answer({testframes::Tuple(1, {10, 1, 1, 1}, {10, 1, 1, 2}, 0, 80), reply}),
       std::nullopt, "invalid tuple proto zero port"},
      {"one-byte port",
       Answer({Nest(1, {Nest(1, {Raw(1, {10, 1, 1, 1}, true), Raw(2, {10, 1, 1, 2}, true)}),
                        Nest(2, {Raw(2, {1}, true)})}),
               reply}),
       std::nullopt, "short port"},
      {"no tuples", Answer({ProtoInfo(3)}), std::nullopt, "zero length tuple"},
      {"short payload", {2, 0}, std::nullopt, "short nfgenmsg"},
      {"attribute past the end",
       {2, 0, 0, 0, 0x20, 0, 1, 0x80, 0, 0, 0, 0},
       std::nullopt,
       "invalid attr length 32 of 8 bytes"},
      {"attribute length below header",
       {2, 0, 0, 0, 2, 0, 1, 0},
       std::nullopt,
       "invalid attr length 2 of 4 bytes"},
  };
  for (const auto& c : cases) {
    auto [e, err] = parseReply(c.payload);
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.What();
      EXPECT_EQ(e, *c.want) << c.name;
    } else {
      EXPECT_EQ(err.What(), c.wantErr) << c.name;
    }
  }
}

}  // namespace
}  // namespace nk::conntrack
