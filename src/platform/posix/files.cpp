#include "platform/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

void syncPath(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int openLogFile(const std::string& file) {
  // The directories on the way; a failure shows when the file is opened.
  for (auto slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    ::mkdir(file.substr(0, slash).c_str(), 0755);
  }
  // No O_TRUNC: what the path leads to is known only once it is open, and only a regular
  // file may be emptied. O_NONBLOCK makes a FIFO without a reader fail at once (ENXIO)
  // instead of holding start-up until one comes; it is cleared again below, so that a
  // record waits for a slow reader instead of being lost.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  if (S_ISREG(info.st_mode)) {
    // Only a file that holds something: ext4 takes a file truncated to nothing for one
    // being rewritten, and writes it all out when it is closed (a log switch closes the
    // file it leaves, up to its bound of pages).
    if (info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
      // Appended to as it is: the log is not worth failing the start for.
    }
    // Also when it existed with wider permissions.
    (void)::fchmod(fd, 0600);
  }
  return fd;
}

bool isFileOrNullDevice(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) return true;
  struct stat null {};
  return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         info.st_rdev == null.st_rdev;
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

int openUnnamedFile(const std::string& directory, std::string& call, boost::system::error_code& ec) {
#ifdef O_TMPFILE
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Other errors (no such directory, no permission) would meet mkstemp the same way.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    call = "open";
    ec = lastError();
    return -1;
  }
#endif
  // A file system without unnamed files: a named one (mode 0600), unlinked at once.
  std::string path = directory + "/.route-gateway-body-XXXXXX";
  int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named < 0) {
    call = "open";
    ec = lastError();
    return -1;
  }
  if (::unlink(path.c_str()) != 0) {
    call = "unlink";
    ec = lastError();
    ::close(named);
    return -1;
  }
  return named;
}

long long readAt(int fd, char* into, std::size_t size, std::uint64_t offset, boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = lastError();
    return n;
  }
}

void closeFile(int fd) { ::close(fd); }

bool moveReplacing(const std::string& from, const std::string& to, int& replaced) {
  // A rename over an existing file makes ext4 write `from` out at once (it takes the
  // rename for a file being replaced by its new version), and frees the old file inside
  // the call. So the old one is held open and removed first, and the rename replaces
  // nothing; anything but a regular file there is left to the rename as it is.
  replaced = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (replaced >= 0 &&
      (::fstat(replaced, &info) != 0 || !S_ISREG(info.st_mode) || ::unlink(to.c_str()) != 0)) {
    ::close(replaced);
    replaced = -1;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  const int saved = errno;
  if (replaced >= 0) ::close(replaced);
  replaced = -1;
  errno = saved;
  return false;
}

bool replaceDescriptor(int from, int to) {
  const bool moved = ::dup2(from, to) == to;
  const int saved = errno;
  ::close(from);
  errno = saved;
  return moved;
}

bool isOwnerOnly(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

void syncFileAndDirectory(const std::string& path, const std::string& directory) {
  syncPath(path.c_str(), O_NOFOLLOW);
  syncPath(directory.c_str(), O_DIRECTORY);
}

void withAsynchronousSignalsBlocked(const std::function<void()>& start) {
  // Only the asynchronous signals: a fault in the thread must still reach its handler.
  sigset_t set;
  ::sigfillset(&set);
  for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    ::sigdelset(&set, synchronous);
  }
  struct Restore {
    sigset_t previous;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  } restore{};
  ::pthread_sigmask(SIG_BLOCK, &set, &restore.previous);
  start();
}

}  // namespace platform
