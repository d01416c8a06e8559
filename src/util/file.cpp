#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nk::util {
namespace {

Error OpenError(const std::string& path, const std::string& reason) {
  return Error("open " + path + ": " + reason);
}

// Why a non-regular file was refused.
std::string Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "is a symbolic link, which is not followed";
  if (S_ISDIR(mode)) return "is a directory";
  return "not a regular file";
}

}  // namespace

Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    // A final link (ELOOP) or a FIFO without a reader (ENXIO): say what is there.
    struct stat st {};
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return {-1, OpenError(path, Kind(st.st_mode))};
    }
    return {-1, OpenError(path, std::strerror(err))};
  }
  auto fail = [&](const std::string& reason) {
    ::close(fd);
    return Result<int>{-1, OpenError(path, reason)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(Kind(st.st_mode));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(std::strerror(errno));
  if (truncate && ::ftruncate(fd, 0) != 0) return fail(std::strerror(errno));
  return {fd, {}};
}

}  // namespace nk::util
