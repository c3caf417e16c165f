#include "platform/file_replace.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.hpp"

namespace platform {

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";
// mkstemp() replaces these six characters with letters and digits.
constexpr std::string_view kTemporaryPattern = "XXXXXX";

struct SplitPath {
  std::string directory;
  std::string name;
};

SplitPath splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryPattern.size() || !name.starts_with(prefix)) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    if (!isAsciiAlnum(c)) return false;
  }
  return true;
}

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

// Only the asynchronous signals: a fault in the thread must still reach its handler.
void blockAsynchronousSignals(sigset_t& previous) {
  sigset_t set;
  ::sigfillset(&set);
  for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    ::sigdelset(&set, synchronous);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
}

void syncPath(const char* path, int flags) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

BackgroundFileWriter::BackgroundFileWriter(std::string path, Source source)
    : path_(std::move(path)), directory_(splitPath(path_).directory), source_(std::move(source)) {}

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t BackgroundFileWriter::request() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++requested_;
  if (thread_.joinable()) {
    wake_.notify_one();
    return ticket;
  }
  // Started with the asynchronous signals blocked, which it inherits: the disk can hold
  // it in the kernel for long, and a signal meant for the process must not wait for that.
  sigset_t previous;
  blockAsynchronousSignals(previous);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Served as a failed write: nobody waits for it, and the next request tries again.
    served_ = requested_;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ticket;
}

void BackgroundFileWriter::whenServed(std::uint64_t ticket, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (ticket > served_) {
      waiters_.push_back({ticket, std::move(done)});
      return;
    }
  }
  done();
}

void BackgroundFileWriter::run() {
  using Clock = std::chrono::steady_clock;
  // A write that someone waits for goes ahead of the flush of the previous one, but a
  // flush never waits longer than this behind a steady stream of writes.
  constexpr auto kFlushAtLatest = std::chrono::milliseconds(100);
  // After a failed write (a full disk, no descriptor left, a directory made read-only)
  // the newest content is written again after these pauses, without waiting for the
  // next request: a change that nothing else follows must still reach the file.
  constexpr auto kFirstRetry = std::chrono::seconds(1);
  constexpr auto kLongestRetry = std::chrono::seconds(30);
  bool flushOwed = false;
  Clock::time_point owedSince;
  bool retryOwed = false;
  Clock::time_point retryAt;
  Clock::duration retryPause = kFirstRetry;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto due = [&] { return requested_ > served_ || flushOwed || stopping_; };
    if (!retryOwed) {
      wake_.wait(lock, due);
    } else if (!wake_.wait_until(lock, retryAt, due) || stopping_) {
      // The retry is a request of the writer's own, which nobody waits for; stopping
      // gets one last try.
      retryOwed = false;
      ++requested_;
    }
    const bool writeDue = requested_ > served_;
    if (flushOwed && (!writeDue || Clock::now() - owedSince >= kFlushAtLatest)) {
      flushOwed = false;
      lock.unlock();
      flush();
      lock.lock();
      continue;
    }
    if (!writeDue) return;  // stopping, and nothing is owed
    const std::uint64_t upTo = requested_;
    const bool stopping = stopping_;
    lock.unlock();
    bool ok = false;
    std::uint64_t version = 0;
    try {
      const Content newest = source_();
      version = newest.version;
      ok = replaceFile(path_, newest.text) != FileReplaced::failed;
    } catch (...) {
      // Out of memory making the content: a failed write, tried again later.
    }
    if (ok) {
      written_.store(version, std::memory_order_release);
      if (!flushOwed) owedSince = Clock::now();
      flushOwed = true;
      retryOwed = false;
      retryPause = kFirstRetry;
    } else {
      // Once stopping, this was the last try.
      retryOwed = !stopping;
      retryAt = Clock::now() + retryPause;
      retryPause = std::min<Clock::duration>(retryPause * 2, kLongestRetry);
    }
    lock.lock();
    served_ = upTo;
    // Served outside the lock; those that wait for a later write go back afterwards.
    std::vector<Waiter> batch;
    batch.swap(waiters_);
    const auto ready =
        std::partition(batch.begin(), batch.end(), [upTo](const Waiter& w) { return w.ticket > upTo; });
    lock.unlock();
    for (auto w = ready; w != batch.end(); ++w) {
      try {
        w->done();
      } catch (...) {
        // A waiter that cannot be resumed (out of memory) is its owner's loss; the
        // writer goes on.
      }
    }
    batch.erase(ready, batch.end());
    lock.lock();
    if (waiters_.empty()) {
      waiters_.swap(batch);
    } else {
      for (auto& w : batch) waiters_.push_back(std::move(w));
    }
  }
}

// What a power loss must not take once this returns is the newest content and the name
// that points at it. fsync of the file that `path` names now writes that file's data and
// inode; fsync of the directory then writes the entry the rename changed. Opening by path
// flushes the newest file: the files it replaced are gone and need nothing, and an
// in-place write is flushed the same way. Between a write and this flush a power loss
// can still cost the newest content (the old file, or on file systems that commit the
// rename ahead of the data an empty one): that window is the price of answering without
// waiting for the disk.
void BackgroundFileWriter::flush() {
  syncPath(path_.c_str(), O_NOFOLLOW);
  syncPath(directory_.c_str(), O_DIRECTORY);
}

}  // namespace platform
