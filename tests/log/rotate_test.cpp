// The size-rotating file writer: rotation at size, at start, by count and by age.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "log/writers.h"
#include "tests/log/testing.h"

namespace nk::log {
namespace {

namespace fs = std::filesystem;
using testing::BackupTimeWithin;
using testing::FixedTime;
using testing::PinnedZone;
using testing::ReadFile;
using testing::TempDir;

// Names in the directory, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void Put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

class RotatingFileTest : public ::testing::Test {
 protected:
  PinnedZone zone_;
  TempDir dir_;
  std::string path_ = (dir_.path() / "app.log").string();
  const TimePoint from_ = Now();
};

TEST_F(RotatingFileTest, BackupNameCarriesTheRotationTimeBeforeTheExtension) {
  EXPECT_EQ(RotatingFile(path_, 100, 1).BackupName(FixedTime()),
            dir_.path().string() + "/app-2024-03-05T07-08-09.250.log");
  EXPECT_EQ(RotatingFile("noext", 100, 1).BackupName(FixedTime()),
            "./noext-2024-03-05T07-08-09.250");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldNotFit) {
  RotatingFile f(path_, 100, 5);
  std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), big(150, 'x');
  for (const auto& w : {a, b, c}) ASSERT_FALSE(f.Write(w));
  auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(BackupTimeWithin(names[0], from_)) << names[0];
  EXPECT_EQ(ReadFile(dir_.path() / names[0]), a + b);
  EXPECT_EQ(ReadFile(path_), c);
  // A write larger than the limit is not split: it gets a file of its own. Backups made within
  // one millisecond still sort in the order they were made.
  ASSERT_FALSE(f.Write(big));
  ASSERT_FALSE(f.Write(a));
  ASSERT_FALSE(f.Close());
  names = Names(dir_.path());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3], "app.log");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(std::regex_match(names[i], std::regex(R"(app-[-0-9T]+\.[0-9]{3}\.log)")))
        << names[i];
  }
  EXPECT_EQ(ReadFile(dir_.path() / names[0]), a + b);
  EXPECT_EQ(ReadFile(dir_.path() / names[1]), c);
  EXPECT_EQ(ReadFile(dir_.path() / names[2]), big);
  EXPECT_EQ(ReadFile(path_), a);
}

TEST_F(RotatingFileTest, ABackupDatedAheadOfTheClockStaysBehindTheNextOne) {
  // A backup made before the clock was set back: the next one is named a millisecond after it, or
  // pruning by count would remove the newer first.
  const TimePoint ahead =
      std::chrono::floor<std::chrono::milliseconds>(Now()) + std::chrono::hours(24);
  RotatingFile f(path_, 10, 2);
  Put(f.BackupName(ahead), "ahead");
  Put(path_, "current");
  ASSERT_FALSE(f.Rotate());
  EXPECT_EQ(ReadFile(f.BackupName(ahead + std::chrono::milliseconds(1))), "current");
  EXPECT_EQ(ReadFile(f.BackupName(ahead)), "ahead");
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  RotatingFile f(path_, 10, 2);
  for (char ch = '0'; ch <= '5'; ch++) ASSERT_FALSE(f.Write(std::string(10, ch)));
  ASSERT_FALSE(f.Close());
  auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(ReadFile(dir_.path() / names[0]), std::string(10, '3'));
  EXPECT_EQ(ReadFile(dir_.path() / names[1]), std::string(10, '4'));
  EXPECT_EQ(ReadFile(path_), std::string(10, '5'));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanTheMaximumAgeAndNothingElse) {
  const std::set<std::string> untouched = {"ctrl-app-2024-01-01T00-00-00.000.log",
                                           "app-notatime.log", "app.log.bak",
                                           "app-2024-01-01T00-00-00.000.txt"};
  for (const auto& n : untouched) Put(dir_.path() / n, "keep");
  RotatingFile f(path_, 1000, 10);  // 28 days
  const std::string old = f.BackupName(from_ - std::chrono::days(29));
  const std::string recent = f.BackupName(from_ - std::chrono::days(27));
  Put(old, "too old");
  Put(recent, "recent");
  Put(path_, "current");
  ASSERT_FALSE(f.Rotate());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadFile(recent), "recent");
  std::set<std::string> left;
  for (const auto& n : Names(dir_.path())) {
    if (untouched.count(n) || n == "app.log" || dir_.path() / n == recent) continue;
    left.insert(n);
  }
  ASSERT_EQ(left.size(), 1u) << "only the new backup besides the files kept";
  EXPECT_TRUE(BackupTimeWithin(*left.begin(), from_)) << *left.begin();
  EXPECT_EQ(ReadFile(dir_.path() / *left.begin()), "current");
  for (const auto& n : untouched) EXPECT_EQ(ReadFile(dir_.path() / n), "keep") << n;
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(RotatingFileTest, RotateAtStartLeavesAMissingOrEmptyFileAlone) {
  RotatingFile f(path_, 1000, 10);
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Rotate());
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"app.log"});
  ASSERT_FALSE(f.Write("line\n"));
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("next\n"));
  auto names = Names(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(BackupTimeWithin(names[0], from_)) << names[0];
  EXPECT_EQ(ReadFile(dir_.path() / names[0]), "line\n");
  EXPECT_EQ(ReadFile(path_), "next\n");
}

TEST_F(RotatingFileTest, CreatesFilesWithMode0644AndAppends) {
  mode_t old = ::umask(022);
  Put(path_, "before\n");
  ::chmod(path_.c_str(), 0600);  // an existing file keeps its mode
  RotatingFile f(path_, 1000, 10);
  ASSERT_FALSE(f.Write("after\n"));
  EXPECT_EQ(ReadFile(path_), "before\nafter\n");
  ASSERT_FALSE(f.Rotate());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotatingFileTest, WriteFailsWhenTheFileCannotBeOpened) {
  RotatingFile f((dir_.path() / "missing" / "app.log").string(), 100, 1);
  auto err = f.Write("x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.What().find("open " + (dir_.path() / "missing" / "app.log").string() + ": "),
            std::string::npos);
}

TEST_F(RotatingFileTest, APlantedLinkIsNeitherFollowedNorRotatedOntoItsTarget) {
  Put(dir_.path() / "victim", "keep me");
  fs::create_symlink(dir_.path() / "victim", path_);
  RotatingFile f(path_, 1000, 10);
  auto err = f.Write("x\n");
  EXPECT_EQ(err.What(), "open " + path_ + ": is a symbolic link, which is not followed");
  // Rotation moves the link itself aside and starts a regular file.
  ASSERT_FALSE(f.Rotate());
  ASSERT_FALSE(f.Write("y\n"));
  EXPECT_EQ(ReadFile(dir_.path() / "victim"), "keep me");
  EXPECT_EQ(ReadFile(path_), "y\n");
  EXPECT_FALSE(fs::is_symlink(path_));
}

}  // namespace
}  // namespace nk::log
