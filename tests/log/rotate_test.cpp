// The size-rotating file writer: rotation at size, at start, by count and by age.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "log/writers.h"
#include "tests/log/testing.h"

namespace nk::log {
namespace {

namespace fs = std::filesystem;
using testing::FixedTime;
using testing::PinnedClock;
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
  PinnedClock clock_;
  TempDir dir_;
  std::string path_ = (dir_.path() / "app.log").string();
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
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"app-2024-03-05T07-08-09.250.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir_.path() / "app-2024-03-05T07-08-09.250.log"), a + b);
  EXPECT_EQ(ReadFile(path_), c);
  // A write larger than the limit is not split: it gets a file of its own.
  ASSERT_FALSE(f.Write(big));
  ASSERT_FALSE(f.Write(a));
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"app-2024-03-05T07-08-09.250.log",
                                      "app-2024-03-05T07-08-09.251.log",
                                      "app-2024-03-05T07-08-09.252.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir_.path() / "app-2024-03-05T07-08-09.251.log"), c);
  EXPECT_EQ(ReadFile(dir_.path() / "app-2024-03-05T07-08-09.252.log"), big);
  EXPECT_EQ(ReadFile(path_), a);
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
  Put(dir_.path() / "app-2024-01-01T00-00-00.000.log", "too old");
  Put(dir_.path() / "app-2024-03-01T00-00-00.000.log", "recent");
  Put(path_, "current");
  RotatingFile f(path_, 1000, 10);  // 28 days
  ASSERT_FALSE(f.Rotate());
  std::set<std::string> want = untouched;
  want.insert({"app-2024-03-01T00-00-00.000.log", "app-2024-03-05T07-08-09.250.log", "app.log"});
  auto names = Names(dir_.path());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  EXPECT_EQ(ReadFile(dir_.path() / "app-2024-03-05T07-08-09.250.log"), "current");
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
  EXPECT_EQ(ReadFile(dir_.path() / "app-2024-03-05T07-08-09.250.log"), "line\n");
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
