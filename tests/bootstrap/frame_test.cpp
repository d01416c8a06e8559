#include "bootstrap/frame.h"

#include <gtest/gtest.h>

namespace nk::bootstrap {
namespace {

using namespace nk::common;

TEST(Frame, LengthLimit) {
  struct Case {
    uint32_t len;
    bool ok;
  } cases[] = {{0, true}, {1048576, true}, {1048577, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    std::string h(4, '\0');
    for (int i = 0; i < 4; i++) h[i] = static_cast<char>(c.len >> (8 * i));
    auto r = FrameLength(h);
    EXPECT_EQ(!r.err, c.ok) << c.len;
    if (!c.ok) {
      std::string want = "Object length ";
      want.append(std::to_string(c.len)).append(" exceeeded maximum allowed");
      EXPECT_EQ(r.err.What(), want);
    }
  }
}

TEST(Frame, EmptyRequestRoundTrip) {
  auto m = std::make_shared<NodeKeepMessage>();
  m->MsgType = "BootstrapNodekeepInfo";
  m->BootstrapNodekeepInfo = std::make_shared<BootstrapNodekeepInfo>();
  auto frame = EncodeFrame({m});
  ASSERT_FALSE(frame.err);
  auto len = FrameLength(std::string_view(frame.value).substr(0, 4));
  ASSERT_FALSE(len.err);
  EXPECT_EQ(len.value, frame.value.size() - 4);
  NodeKeepMessages got;
  ASSERT_FALSE(DecodeFrameBody(std::string_view(frame.value).substr(4), got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->BootstrapNodekeepInfo);  // present though empty

  NodeKeepMessages untouched{m};
  EXPECT_FALSE(DecodeFrameBody("", untouched));  // an empty frame decodes to nothing
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(Frame, SignedReplyJSON) {
  BootstrapParapetInfo r{std::make_shared<CACertInfo>(CACertInfo{"<ca>\n", "c&d"}),
                         std::make_shared<CASignInfo>(CASignInfo{"-1", "", "", "cert", ""}),
                         "parapet",
                         "n",
                         Time::UnixUTC(5),
                         "sig"};
  EXPECT_EQ(
      SignedReplyJSON(r).value,
      R"({"CACertPEM":"\u003cca\u003e\n","ClusterName":"c\u0026d","ID":"-1","Profile":"","ReqPEM":"",)"
      R"("CertPEM":"cert","ParapetCN":"parapet","Nonce":"","Timestamp":"0001-01-01T00:00:00Z","Signature":""})");
  r.CACertInfo = nullptr;
  r.CASignInfo = std::make_shared<CASignInfo>(CASignInfo{"-1", "", "", "cert", "u"});
  EXPECT_EQ(
      SignedReplyJSON(r).value,
      R"({"ID":"-1","Profile":"","ReqPEM":"","CertPEM":"cert","UserPrincipalName":"u","ParapetCN":"parapet",)"
      R"("Nonce":"","Timestamp":"0001-01-01T00:00:00Z","Signature":""})");
}

}  // namespace
}  // namespace nk::bootstrap
