// Opening files by path: regular files only, no final link followed, nothing that can hang.

#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace nk::util {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OpenRegular : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nk-open-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "victim") << "keep me";
    std::ofstream(dir_ / "plain") << "old";
    fs::create_symlink(dir_ / "victim", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenRegular, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const int kWrite = O_WRONLY | O_CREAT | O_APPEND;
  const int kTrunc = O_WRONLY | O_CREAT | O_TRUNC;
  const struct {
    const char* name;
    int flags;
    const char* reason;  // empty: opens
  } cases[] = {
      {"plain", O_RDONLY, ""},
      {"plain", kWrite, ""},
      {"new", kWrite, ""},
      {"link", O_RDONLY, "is a symbolic link, which is not followed"},
      {"link", kWrite, "is a symbolic link, which is not followed"},
      {"link", kTrunc, "is a symbolic link, which is not followed"},
      {"dangling", kWrite, "is a symbolic link, which is not followed"},
      {"fifo", O_RDONLY, "not a regular file"},  // opens at once, refused on the descriptor
      {"fifo", kWrite, "not a regular file"},    // no reader: the open itself fails at once
      {"sub", O_RDONLY, "is a directory"},
      {"sub", kWrite, "Is a directory"},
      {"missing", O_RDONLY, "No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " flags " + std::to_string(tc.flags));
    std::string path = (dir_ / tc.name).string();
    auto start = std::chrono::steady_clock::now();
    auto [fd, err] = OpenRegularFile(path, tc.flags, 0600);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (*tc.reason == '\0') {
      ASSERT_FALSE(err) << err.What();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err.What(), "open " + path + ": " + tc.reason);
    }
  }
  EXPECT_EQ(Read(dir_ / "victim"), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(OpenRegular, TruncatesAndCreatesRegularFiles) {
  auto [fd, err] = OpenRegularFile((dir_ / "plain").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_FALSE(err) << err.What();
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ::close(fd);
  EXPECT_EQ(Read(dir_ / "plain"), "new");

  ::umask(022);
  auto made = OpenRegularFile((dir_ / "made").string(), O_WRONLY | O_CREAT, 0640);
  ASSERT_FALSE(made.err) << made.err.What();
  ::close(made.value);
  EXPECT_EQ(fs::status(dir_ / "made").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace nk::util
