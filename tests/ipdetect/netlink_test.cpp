// Splitting of route-netlink datagrams and the signals their kinds give, on byte-exact frames.
#include "ipdetect/netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "ipdetect/detect.h"

namespace nk::ipdetect {
namespace {

// Appends one message: header with `len` (0: the true length) and `payload` bytes, padded.
void Put(std::vector<uint8_t>& b, uint16_t type, size_t payload, uint32_t len = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len ? len : static_cast<uint32_t>(sizeof h + payload);
  h.nlmsg_type = type;
  size_t at = b.size();
  b.resize(at + NLMSG_ALIGN(sizeof h + payload), 0xab);
  memcpy(b.data() + at, &h, sizeof h);
}

TEST(ParseNetlinkMessagesTest, Frames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> want_types;  // of the messages, when no error is wanted
    bool want_err;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto build, std::vector<uint16_t> types, bool err) {
    std::vector<uint8_t> b;
    build(b);
    cases.push_back({name, std::move(b), std::move(types), err});
  };
  add(
      "empty datagram", [](auto&) {}, {}, false);
  add(
      "two messages",
      [](auto& b) {
        Put(b, RTM_NEWADDR, 8);
        Put(b, RTM_DELLINK, 16);
      },
      {RTM_NEWADDR, RTM_DELLINK}, false);
  add(
      "unpadded last message",
      [](auto& b) {
        Put(b, RTM_NEWLINK, 3);
        b.resize(b.size() - 1);
      },
      {RTM_NEWLINK}, false);
  add(
      "header cut short",
      [](auto& b) {
        Put(b, RTM_NEWADDR, 8);
        b.resize(10);
      },
      {}, true);
  add(
      "length beyond the bytes", [](auto& b) { Put(b, RTM_NEWADDR, 8, 64); }, {}, true);
  add(
      "length with the top bit set", [](auto& b) { Put(b, RTM_NEWADDR, 8, 0x80000010); }, {}, true);
  add(
      "length below the header", [](auto& b) { Put(b, RTM_NEWADDR, 8, 4); }, {}, true);
  add(
      "trailing partial header",
      [](auto& b) {
        Put(b, RTM_NEWADDR, 0);
        b.resize(b.size() + 6);
      },
      {}, true);
  for (const auto& c : cases) {
    auto [msgs, err] = ParseNetlinkMessages(c.bytes);
    EXPECT_EQ(bool(err), c.want_err) << c.name << ": " << err.What();
    if (err) continue;
    std::vector<uint16_t> types;
    for (const auto& m : msgs) {
      types.push_back(m.Header.nlmsg_type);
      // Every payload lies inside the datagram.
      EXPECT_GE(m.Data.data(), c.bytes.data()) << c.name;
      EXPECT_LE(m.Data.data() + m.Data.size(), c.bytes.data() + c.bytes.size()) << c.name;
    }
    EXPECT_EQ(types, c.want_types) << c.name;
  }
}

struct Pending {
  bool topology_new, topology_deleted, proxy_new, proxy_deleted;
  bool operator==(const Pending&) const = default;
};

// Takes every pending signal.
Pending Drain(const IPChangeQueues& q) {
  return {q.TopologyNew->try_recv().has_value(), q.TopologyDeleted->try_recv().has_value(),
          q.ProxyNew->try_recv().has_value(), q.ProxyDeleted->try_recv().has_value()};
}

TEST(SignalChangesTest, KindsAndBursts) {
  struct Case {
    const char* name;
    std::vector<uint16_t> kinds;
    Pending want;
  };
  const std::vector<Case> cases = {
      {"new address", {RTM_NEWADDR}, {true, false, true, false}},
      {"new or changed link", {RTM_NEWLINK}, {true, false, true, false}},
      {"deleted address", {RTM_DELADDR}, {false, true, false, true}},
      {"deleted link", {RTM_DELLINK}, {false, true, false, true}},
      {"ten additions", std::vector<uint16_t>(10, RTM_NEWADDR), {true, false, true, false}},
      {"addition and removal", {RTM_NEWADDR, RTM_DELADDR}, {true, true, true, true}},
      {"multicast route", {RTM_NEWROUTE}, {false, false, false, false}},
      {"IPv6 address kinds only", {RTM_NEWPREFIX, NLMSG_NOOP}, {false, false, false, false}},
  };
  for (const auto& c : cases) {
    const IPChangeQueues q{util::MakeChan<bool>(1), util::MakeChan<bool>(1),
                           util::MakeChan<bool>(1), util::MakeChan<bool>(1)};
    std::vector<uint8_t> b;
    for (uint16_t k : c.kinds) Put(b, k, 16);
    auto [msgs, err] = ParseNetlinkMessages(b);
    ASSERT_FALSE(err) << c.name;
    SignalChanges(msgs, q);
    EXPECT_EQ(Drain(q), c.want) << c.name;
    EXPECT_EQ(Drain(q), (Pending{})) << c.name << ": one signal per queue";
  }
}

}  // namespace
}  // namespace nk::ipdetect
