// The superlink map.

#include "nodekeep/links/superlinks.h"

#include <gtest/gtest.h>

namespace nk::nodekeep::links {
namespace {

TEST(LinkIDMap, MembersGoWithTheirSuperlink) {
  LinkIDMap m;
  EXPECT_FALSE(m.Val(1).found);
  EXPECT_EQ(m.Val(1).id, 0u);
  EXPECT_EQ(m.Val(1).text(), "");

  m.Add(0xa, 0x5);
  m.Add(0xb, 0x5);
  auto v = m.Val(0xa);
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.id, 0x5u);
  EXPECT_EQ(v.text(), "0000000000000005");

  m.Del(0xa);  // a member: only its own mapping
  EXPECT_FALSE(m.Val(0xa).found);
  EXPECT_EQ(m.Val(0xb).id, 0x5u);

  m.Add(0xa, 0x5);
  m.Del(0x5);  // the superlink: every member's mapping and the set
  EXPECT_FALSE(m.Val(0xa).found);
  EXPECT_FALSE(m.Val(0xb).found);
  m.Add(0xc, 0x5);
  m.Del(0x5);  // the new set held only C
  EXPECT_FALSE(m.Val(0xc).found);

  m.Add(0x5, 0x5);  // mapped to itself
  EXPECT_EQ(m.Val(0x5).text(), "0000000000000005");
  m.Del(0x5);
  EXPECT_FALSE(m.Val(0x5).found);
  m.Del(0x42);  // neither mapped nor a superlink
}

}  // namespace
}  // namespace nk::nodekeep::links
