#include "platform/file_replace.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/console.hpp"
#include "platform/file_replace_detail.hpp"

namespace platform {

using detail::isTemporaryName;
using detail::kTemporaryInfix;
using detail::kTemporaryPattern;
using detail::splitPath;
using detail::SplitPath;

namespace {

// The fallback for a directory that takes no new file: overwrites `path` where it stands.
// A crash during the write leaves a mix of old and new bytes, which is why this is only
// a fallback. The blocks are reserved first, so that a full disk leaves the old content
// whole instead of cutting it off; file systems without reservation go ahead without.
FileReplaced writeInPlace(const std::string& path, std::string_view text) {
  // Never through a link: the rename of the usual way replaces a link, too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FileReplaced::failed;
  const auto size = static_cast<off_t>(text.size());
  bool ok = ::fchmod(fd, 0600) == 0;
  if (ok && size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    ok = errno == EOPNOTSUPP || errno == ENOSYS;
  }
  ok = ok && writeFd(fd, text) == 0 && ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok ? FileReplaced::inPlace : FileReplaced::failed;
}

}  // namespace

FileReplaced replaceFile(const std::string& path, std::string_view text) {
  // A second try only when the temporary file went from under us: another instance
  // starting in this directory can take it for a leftover in the moment between its
  // creation and its lock.
  for (int attempt = 0;; ++attempt) {
    std::string temporary = path;
    temporary.append(kTemporaryInfix).append(kTemporaryPattern);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return writeInPlace(path, text);
    // Held until the rename, so that another process starting in this directory does not
    // take the file for a leftover of a killed one (removeLeftoverTemporaries()).
    ::flock(fd, LOCK_EX);
    bool ok = ::fchmod(fd, 0600) == 0 && writeFd(fd, text) == 0;
    const bool renamed = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    const bool vanished = ok && !renamed && errno == ENOENT;
    if (!renamed) ::unlink(temporary.c_str());
    // Local file systems report write errors at fsync, not here.
    ::close(fd);
    if (renamed) return FileReplaced::renamed;
    if (!vanished || attempt > 0) return FileReplaced::failed;
  }
}

void removeLeftoverTemporaries(const std::string& path) {
  const SplitPath split = splitPath(path);
  const std::string prefix = split.name + std::string(kTemporaryInfix);
  DIR* dir = ::opendir(split.directory.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryName(entry->d_name, prefix)) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A file whose lock is taken is being written by a live replaceFile().
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace platform
