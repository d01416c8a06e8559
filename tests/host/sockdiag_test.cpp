// Reading socket-diagnostics replies from byte-exact frames, including cut and oversized ones.
#include "host/sockdiag.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>

namespace nk::host {
namespace {

constexpr uint32_t kSeq = 7, kPort = 4242;

struct Frame {
  uint16_t type;
  std::vector<uint8_t> payload;
  uint32_t len = 0;  // 0: the true length
  uint32_t seq = kSeq;
};

std::vector<uint8_t> Build(const std::vector<Frame>& frames) {
  std::vector<uint8_t> b;
  for (const auto& f : frames) {
    nlmsghdr h{};
    h.nlmsg_len = f.len ? f.len : static_cast<uint32_t>(sizeof h + f.payload.size());
    h.nlmsg_type = f.type;
    h.nlmsg_seq = f.seq;
    h.nlmsg_pid = kPort;
    size_t at = b.size();
    b.resize(at + NLMSG_ALIGN(sizeof h + f.payload.size()));
    memcpy(b.data() + at, &h, sizeof h);
    if (!f.payload.empty()) memcpy(b.data() + at + sizeof h, f.payload.data(), f.payload.size());
  }
  return b;
}

std::vector<uint8_t> Record(uint32_t uid, uint32_t inode, size_t size = sizeof(InetDiagMsg)) {
  InetDiagMsg m{};
  m.IdiagFamily = 2;
  m.IdiagUid = uid;
  m.IdiagInode = inode;
  std::vector<uint8_t> p(size);
  memcpy(p.data(), &m, std::min(size, sizeof m));
  return p;
}

std::vector<uint8_t> ErrorCode(int32_t code) {
  std::vector<uint8_t> p(sizeof(nlmsgerr));
  memcpy(p.data(), &code, sizeof code);
  return p;
}

TEST(ParseDiagReplyTest, Frames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> want_inodes;
    bool want_done;
    std::string want_err;
  };
  const auto cut = [](std::vector<uint8_t> b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  const std::vector<Case> cases = {
      {"records then done",
       Build({{20, Record(0, 11)}, {20, Record(1000, 12)}, {NLMSG_DONE, {0, 0, 0, 0}}}),
       {11, 12},
       true,
       ""},
      {"a part without done", Build({{20, Record(0, 11)}}), {11}, false, ""},
      {"acknowledgement", Build({{NLMSG_ERROR, ErrorCode(0)}, {NLMSG_DONE, {}}}), {}, true, ""},
      {"kernel error",
       Build({{NLMSG_ERROR, ErrorCode(-2)}}),
       {},
       false,
       "Netlink error code -2: No such file or directory"},
      {"most negative error code",
       Build({{NLMSG_ERROR, ErrorCode(INT32_MIN)}}),
       {},
       false,
       "Netlink error code -2147483648: Unknown error -2147483648"},
      {"error without its code",
       Build({{NLMSG_ERROR, {1, 2}}}),
       {},
       false,
       "netlink error message truncated"},
      {"record too short",
       Build({{20, Record(0, 11, 60)}}),
       {},
       false,
       "socket record of 60 bytes, want 72"},
      {"longer record (newer kernel)", Build({{20, Record(0, 13, 80)}}), {13}, false, ""},
      {"message cut short",
       cut(Build({{20, Record(0, 11)}}), 8),
       {},
       false,
       "netlink message truncated"},
      {"length beyond the datagram",
       Build({{20, Record(0, 11), 4096}}),
       {},
       false,
       "netlink message truncated"},
      {"length with the top bit set",
       Build({{20, Record(0, 11), 0x80000058}}),
       {},
       false,
       "netlink message truncated"},
      {"reply to another request",
       Build({{20, Record(0, 11), 0, kSeq + 1}}),
       {},
       false,
       "netlink reply to another request"},
  };
  for (const auto& c : cases) {
    std::vector<InetDiagMsg> out;
    bool done = false;
    util::Error err = ParseDiagReply(c.bytes, kSeq, kPort, out, done);
    EXPECT_EQ(err.What(), c.want_err) << c.name;
    EXPECT_EQ(done, c.want_done) << c.name;
    std::vector<uint32_t> inodes;
    for (const auto& m : out) inodes.push_back(m.IdiagInode);
    if (!err) {
      EXPECT_EQ(inodes, c.want_inodes) << c.name;
    }
  }
}

TEST(SockDiagRecordsTest, NetworkOrder) {
  be16 port;
  port.Marshal(0x1f90);
  EXPECT_EQ(port.b[0], 0x1f);
  EXPECT_EQ(port.b[1], 0x90);
  EXPECT_EQ(port.Value(), 8080);
  be32 ip;
  ASSERT_FALSE(ip.MarshalIPv4("10.0.0.255"));
  EXPECT_EQ(ip, (be32{{10, 0, 0, 255}}));
  // Every MarshalIPv4 failure, whatever it leaves behind, is an error.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "::1", "1.2.3.-4", "1.2.3.4 ", "1.2.3.999"}) {
    EXPECT_TRUE(ip.MarshalIPv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace nk::host
