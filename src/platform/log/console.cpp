#include "platform/log/console.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#endif

#include "platform/files.hpp"

namespace platform {
namespace {

// The longest write that a pipe takes whole; Windows promises none, so there every line
// to a pipe or console holds the lock alone.
#ifdef PIPE_BUF
constexpr std::size_t kAtomicPipeWrite = PIPE_BUF;
#else
constexpr std::size_t kAtomicPipeWrite = 0;
#endif

// One write() of `text`, again when a signal came before anything was written. Returns
// the count, or -1 with errno set.
long long writeOnce(int fd, std::string_view text) {
  for (;;) {
#ifdef _WIN32
    // Straight to the system, not through the C library's _write(), which reports a write
    // that went in part (a full disk) as failed: the log would not know that it now ends
    // inside a line. The descriptors block, and take at most a DWORD's worth.
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
      errno = EBADF;
      return -1;
    }
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(handle, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30)),
                    &written, nullptr);
    if (ok || written > 0) return written;
    switch (::GetLastError()) {
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA: errno = EPIPE; break;
      case ERROR_INVALID_HANDLE: errno = EBADF; break;
      case ERROR_ACCESS_DENIED: errno = EACCES; break;
      default: errno = EIO; break;
    }
    return -1;
#else
    const long long n = ::write(fd, text.data(), text.size());
    if (n >= 0 || errno != EINTR) return n;
#endif
  }
}

}  // namespace

int writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const long long n = writeOnce(fd, text);
    if (n < 0) {
#ifndef _WIN32
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone made the descriptor non-blocking (a parent sharing its pipe, say): wait
        // for room as a blocking descriptor would, rather than drop the rest.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
#endif
      return errno;
    }
    if (n == 0) return EIO;  // No progress and no error: give up rather than spin.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The queue of a console output and the thread that empties it. Lines wait in arrival
// order and are written one write() each, blocking: a console that takes nothing holds up
// this thread alone. Lines that find the queue full are counted against the next line
// that gets in, or against the end of the queue, so that the notice comes out where they
// are missing.
class ConsoleWriter {
 public:
  ConsoleWriter(int fd, std::string_view name) : fd_(fd), name_(name) {
    // Blocked signals, which the thread inherits: a console can hold it in write() for
    // ever, and a signal meant for the process must not wait for that.
    withAsynchronousSignalsBlocked([this] { thread_ = std::thread([this] { run(); }); });
  }

  ~ConsoleWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  int push(std::string_view line) {
    const std::size_t cost = line.size() + LineOutput::kQueuedLineCost;
    // Copied before the lock, which the other threads wait for.
    std::string text(line);
    std::unique_lock lock(mutex_);
    // A line longer than the whole bound still gets into a queue with nothing in it.
    if (queuedBytes_ != 0 && queuedBytes_ + cost > LineOutput::kQueueBytes) {
      ++droppedSinceLastLine_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return EAGAIN;
    }
    queuedBytes_ += cost;
    queue_.push_back(Entry{std::move(text), std::exchange(droppedSinceLastLine_, 0)});
    const bool wake = idle_;
    lock.unlock();
    if (wake) wake_.notify_one();
    return 0;
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string text;
    std::uint64_t droppedBefore;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (entry.droppedBefore != 0) writeNotice(entry.droppedBefore);
        // A failed write is ignored, as a console's failures are.
        (void)writeFd(fd_, entry.text);
        lock.lock();
        // Counted until written, so that the bound covers the line in hand too.
        queuedBytes_ -= entry.text.size() + LineOutput::kQueuedLineCost;
        continue;
      }
      if (droppedSinceLastLine_ != 0) {
        const std::uint64_t count = std::exchange(droppedSinceLastLine_, 0);
        lock.unlock();
        writeNotice(count);
        lock.lock();
        continue;
      }
      if (stopping_) return;
      idle_ = true;
      wake_.wait(lock);
      idle_ = false;
    }
  }

  void writeNotice(std::uint64_t count) const {
    (void)writeFd(fd_, fmt::format("{}: {} console {} dropped while the console took no output\n", name_,
                                   count, count == 1 ? "line was" : "lines were"));
  }

  const int fd_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Entry> queue_;
  std::size_t queuedBytes_ = 0;  // Of the lines queued and the one being written.
  std::uint64_t droppedSinceLastLine_ = 0;
  bool idle_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// What keeps concurrent lines whole, by kind of file:
//
// - Regular file (and the null device). The kernel serialises writes to one file: with
//   O_APPEND each write() goes to the end of the file as one piece, and without it the
//   writes of one process's threads still move the shared offset one whole write() at a
//   time (POSIX's thread rules for regular files, kept by Linux since 3.14). A write() of
//   any length is therefore never split or mixed with another one, and no lock is needed.
//   See writeToFile() for a write() that the file takes only in part.
// - Pipe or FIFO. A write() of at most PIPE_BUF bytes is atomic: it never returns short
//   and never mixes with other writers (on a full non-blocking pipe it fails whole with
//   EAGAIN). A longer one is split by the kernel whenever the pipe lacks room, and other
//   writes, short ones included, can slip in between its parts. So a long line holds the
//   lock alone for its whole loop, and short lines take it shared: they do not wait for
//   one another, only for a long line in progress. (Writers in other processes are beyond
//   our reach.)
// - Anything else (terminal, socket, character device): treated as a pipe. A terminal
//   serialises each write() under its own lock, a stream socket queues a short write() as
//   one piece; a short write() there would need a signal to interrupt it (the process
//   installs no handlers) or a non-blocking descriptor, and long lines are kept apart by
//   the lock as for a pipe.
//
// A console output's writer thread is the only thread that writes its descriptor, so the
// lock has nothing to keep apart there.
LineOutput::LineOutput(int fd) : fd_(fd), file_(fd >= 0 && isFileOrNullDevice(fd)) {
  // Writers first, so that a stream of short lines cannot hold a long one back for ever.
  pthread_rwlockattr_t attr;
  ::pthread_rwlockattr_init(&attr);
#ifdef PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
  ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
  ::pthread_rwlock_init(&lock_, &attr);
  ::pthread_rwlockattr_destroy(&attr);
}

LineOutput::~LineOutput() {
  writer_.reset();
  ::pthread_rwlock_destroy(&lock_);
}

int LineOutput::write(std::string_view line) const {
  if (fd_ < 0) return EBADF;
  if (file_) return writeToFile(line);
  if (ConsoleWriter* queue = queue_.load(std::memory_order_acquire)) return queue->push(line);
  if (line.size() <= kAtomicPipeWrite) {
    ::pthread_rwlock_rdlock(&lock_);
  } else {
    ::pthread_rwlock_wrlock(&lock_);
  }
  int result = writeFd(fd_, line);
  ::pthread_rwlock_unlock(&lock_);
  return result;
}

// A file takes less than a whole write() only when it has no room left (a full disk, a
// quota, the size limit of the process), and the line is then cut where the room ended.
// Writing the rest later could put it after another thread's line, so it is dropped and
// the line reported as failed; the file ends inside a line until a line feed goes there.
// Meanwhile (cutLines_ above 0) lines take mending_, and the first one that gets in puts
// the line feed before itself; lines that find the file whole again go without the lock.
//
// What no lock around the common case leaves open: a thread that found the file whole
// just before another one's write() was cut can have its own write() land right after the
// cut part, and so join it, if room came back in between (someone freed space within
// those instants). And a cut registered as the line feed goes in may cost an empty line
// later. Both need room to come and go within a few system calls.
int LineOutput::writeToFile(std::string_view line) const {
#ifdef _WIN32
  std::lock_guard lock(appending_);
#endif
  if (cutLines_.load(std::memory_order_relaxed) != 0) return writeAfterCut(line);
  return writeOrCut(line);
}

int LineOutput::writeOrCut(std::string_view line) const {
  const long long n = writeOnce(fd_, line);
  if (n == static_cast<long long>(line.size())) return 0;
  // Nothing went in: the file still ends where it did.
  if (n <= 0) return n < 0 ? errno : EIO;
  return endCutLine();
}

// Tries at once to end the line that a write() cut, which also tells why it was cut: the
// error of this one-byte write() is what the rest would have met.
int LineOutput::endCutLine() const {
  if (writeOnce(fd_, "\n") == 1) return ENOSPC;  // Room came back at once; the line is lost.
  const int error = errno;
  cutLines_.fetch_add(1, std::memory_order_relaxed);
  return error;
}

int LineOutput::writeAfterCut(std::string_view line) const {
  std::lock_guard lock(mending_);
  // Zero when mended while this thread waited for the lock.
  if (unsigned cut = cutLines_.load(std::memory_order_relaxed); cut != 0) {
    if (writeOnce(fd_, "\n") != 1) return errno;
    // A cut registered since the load keeps the count above 0.
    cutLines_.compare_exchange_strong(cut, 0, std::memory_order_relaxed);
  }
  return writeOrCut(line);
}

void LineOutput::neverWait(std::string_view name) {
  if (fd_ < 0 || file_ || writer_) return;
  try {
    writer_ = std::make_unique<ConsoleWriter>(fd_, name);
  } catch (const std::system_error&) {
    return;  // No thread to be had: lines keep being written directly.
  }
  queue_.store(writer_.get(), std::memory_order_release);
}

std::uint64_t LineOutput::droppedLines() const {
  const ConsoleWriter* queue = queue_.load(std::memory_order_acquire);
  return queue != nullptr ? queue->dropped() : 0;
}

namespace {

struct ThreadBuffer {
  std::string text;
  bool taken = false;
};

thread_local ThreadBuffer threadBuffer;

// Never destroyed: a writer thread stuck on its console must not hold up the exit.
LineOutput& standardOutputObject() {
  static LineOutput* output = new LineOutput(STDOUT_FILENO);
  return *output;
}

LineOutput& standardErrorObject() {
  static LineOutput* output = new LineOutput(STDERR_FILENO);
  return *output;
}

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

const LineOutput& standardOutput() { return standardOutputObject(); }
const LineOutput& standardError() { return standardErrorObject(); }

void keepConsoleFromWaiting(std::string_view name) {
  standardOutputObject().neverWait(name);
  standardErrorObject().neverWait(name);
}

void writeStdout(std::string_view text) { (void)standardOutput().write(text); }
void writeStderr(std::string_view text) { (void)standardError().write(text); }

// Windows' isatty() answers 64 for a console, not 1.
bool isTerminal(int fd) { return ::isatty(fd) != 0; }

}  // namespace platform
