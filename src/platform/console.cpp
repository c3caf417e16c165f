#include "platform/console.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

namespace platform {
namespace {

// The longest write that a pipe takes whole; Windows promises none, so there every line
// to a pipe or console holds the lock alone.
#ifdef PIPE_BUF
constexpr std::size_t kAtomicPipeWrite = PIPE_BUF;
#else
constexpr std::size_t kAtomicPipeWrite = 0;
#endif

}  // namespace

int writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
#ifdef _WIN32
    // The C library's descriptors on Windows block, and take at most an int's worth.
    const int n =
        ::_write(fd, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1u << 30)));
    if (n < 0) return errno;
#else
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone made the descriptor non-blocking (a parent sharing its pipe, say): wait
        // for room as a blocking descriptor would, rather than drop the rest.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
#endif
    if (n == 0) return EIO;  // No progress and no error: give up rather than spin.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// What keeps concurrent lines whole, by kind of file:
//
// - Regular file. The kernel serialises writes to one file: with O_APPEND each write()
//   goes to the end of the file as one piece, and without it the writes of one process's
//   threads still move the shared offset one whole write() at a time (POSIX's thread
//   rules for regular files, kept by Linux since 3.14). A write() of any length is
//   therefore never split or mixed with another one, and no lock is needed. It returns
//   short only when the disk, the quota or the file-size limit is full; the rest is then
//   tried at once (and normally fails the same way, which the caller reports), and in that
//   case alone another thread's line may land between the two parts.
// - Pipe or FIFO. A write() of at most PIPE_BUF bytes is atomic: it never returns short
//   and never mixes with other writers (on a full non-blocking pipe it fails whole with
//   EAGAIN). A longer one is split by the kernel whenever the pipe lacks room, and other
//   writes, short ones included, can slip in between its parts. So a long line holds the
//   lock alone for its whole loop, and short lines take it shared: they do not wait for
//   one another, only for a long line in progress. (Writers in other processes are beyond
//   our reach.)
// - Anything else (terminal, socket, character device such as /dev/null): treated as a
//   pipe. A terminal serialises each write() under its own lock, a stream socket queues a
//   short write() as one piece and /dev/null takes everything; a short write() there would
//   need a signal to interrupt it (the process installs no handlers) or a non-blocking
//   descriptor, and long lines are kept apart by the lock as for a pipe.
LineOutput::LineOutput(int fd) : fd_(fd), regular_(false) {
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0) regular_ = S_ISREG(info.st_mode);
  // Writers first, so that a stream of short lines cannot hold a long one back for ever.
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
#ifdef PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  ::pthread_rwlock_init(&lock_, &attr);
  ::pthread_rwlockattr_destroy(&attr);
}

LineOutput::~LineOutput() { ::pthread_rwlock_destroy(&lock_); }

int LineOutput::write(std::string_view line) const {
  if (fd_ < 0) return EBADF;
  if (regular_) return writeFd(fd_, line);
  if (line.size() <= kAtomicPipeWrite) {
    ::pthread_rwlock_rdlock(&lock_);
  } else {
    ::pthread_rwlock_wrlock(&lock_);
  }
  int result = writeFd(fd_, line);
  ::pthread_rwlock_unlock(&lock_);
  return result;
}

namespace {

struct ThreadBuffer {
  std::string text;
  bool taken = false;
};

thread_local ThreadBuffer threadBuffer;

}  // namespace

LineBuffer::LineBuffer() {
  if (threadBuffer.taken) {
    text_ = &own_;
    return;
  }
  threadBuffer.taken = true;
  text_ = &threadBuffer.text;
  text_->clear();
}

LineBuffer::~LineBuffer() {
  if (text_ != &threadBuffer.text) return;
  if (text_->capacity() > kKeptCapacity) std::string().swap(*text_);
  threadBuffer.taken = false;
}

const LineOutput& standardOutput() {
  static const LineOutput output(STDOUT_FILENO);
  return output;
}

const LineOutput& standardError() {
  static const LineOutput output(STDERR_FILENO);
  return output;
}

void writeStdout(std::string_view text) { (void)standardOutput().write(text); }
void writeStderr(std::string_view text) { (void)standardError().write(text); }

// Windows' isatty() answers 64 for a console, not 1.
bool isTerminal(int fd) { return ::isatty(fd) != 0; }

}  // namespace platform
