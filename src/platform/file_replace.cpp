#include "platform/file_replace.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/file_replace_detail.hpp"
#include "platform/files.hpp"

namespace platform {

BackgroundFileWriter::BackgroundFileWriter(std::string path, Source source)
    : path_(std::move(path)), directory_(detail::splitPath(path_).directory), source_(std::move(source)) {}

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
  withAsynchronousSignalsBlocked([this] {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Served as a failed write: nobody waits for it, and the next request tries again.
      served_ = requested_;
    }
  });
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
    auto& outcomes = ok ? succeeded_ : failed_;
    outcomes.store(outcomes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
void BackgroundFileWriter::flush() { syncFileAndDirectory(path_, directory_); }

}  // namespace platform
