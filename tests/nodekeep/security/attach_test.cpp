// The attachment table and the reading of the enforcing flag.

#include "nodekeep/security/attach.h"

#include <gtest/gtest.h>

#include "log/writers.h"

namespace nk::nodekeep::security {
namespace {

TEST(ToBool, AnyCaseOfTrueOrFalse) {
  const struct {
    const char* in;
    bool want, err;
  } cases[] = {{"true", true, false},   {"True", true, false}, {"TRUE", true, false},
               {"fAlSe", false, false}, {"yes", false, true},  {"", false, true},
               {" true", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = toBool(c.in);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(bool(r.err), c.err);
    if (c.err) {
      EXPECT_EQ(r.err.What(), std::string("invalid TRUE/FALSE value ") + c.in);
    }
  }
}

TEST(AttachPolicyMapInfo, OneFlagPerPairAndVersionsOutliveDeletes) {
  AttachPolicyMapInfo t;
  t.Insert("p", 3, "s1", true);
  t.Insert("p", 4, "s1", false);
  t.Insert("q", 1, "s1", true);
  auto on = t.Policies("s1");
  EXPECT_EQ(on.ids, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(on.versions, (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(on.enforcing, (std::vector<bool>{false, true}));
  EXPECT_TRUE(t.AttachmentExists("p", "s1", false));
  EXPECT_FALSE(t.AttachmentExists("p", "s1", true));
  EXPECT_EQ(t.AllAttachments().size(), 2u);

  t.Delete("p", "s1");
  EXPECT_TRUE(t.ServiceIDs("p").first.empty());
  EXPECT_EQ(t.PolicyVersion("p"), 4);
  EXPECT_EQ(t.Policies("s1").ids, std::vector<std::string>{"q"});
  t.Delete("q", "s1");
  EXPECT_TRUE(t.Policies("s1").ids.empty());
  t.Init();
  EXPECT_EQ(t.PolicyVersion("p"), 0);
}

TEST(AttachPolicyMapInfo, DumpOnlyAfterChanges) {
  struct Lines : log::LogWriter {
    void Format(const log::Record& r, std::string& out) override {
      out.append(r.message).append("\n");
    }
    util::Error Write(std::string_view b) override {
      text += b;
      return {};
    }
    util::Error Close() override { return {}; }
    std::string text;
  };
  AttachPolicyMapInfo t;
  t.Insert("p", 1, "s1", true);
  t.Insert("q", 1, "s1", false);
  auto lines = std::make_shared<Lines>();
  {
    log::Logger out;
    out.AddFilter("t", log::Level::Info, lines);
    t.Dump(out, "X", true);
    t.Dump(out, "X", true);  // nothing changed since
    out.Close();
  }
  EXPECT_EQ(lines->text,
            "X service ID s1 is attached to policy IDs:\n    p enforcing\n    q permissive\n");
}

}  // namespace
}  // namespace nk::nodekeep::security
