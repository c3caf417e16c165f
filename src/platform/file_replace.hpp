// Rewriting a small file as a whole: the new content replaces the old in one rename, and
// a thread of its own does the writing and the flush to stable storage, so that those who
// change the content never wait for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

enum class FileReplaced {
  renamed,  // a whole new file took the old one's place
  inPlace,  // the directory took no new file; the existing one was overwritten
  failed,   // nothing written, or (in place) the write broke off
};

// Makes `path` hold exactly `text`, readable and writable by its owner only (a file that
// existed with other permissions is narrowed). The text goes to a temporary file beside
// `path`, named `path` + ".tmp-" and six letters or digits, which is then renamed over
// `path`: a process killed at any moment leaves the old or the new content, and at worst
// a temporary file that removeLeftoverTemporaries() clears. When the directory cannot
// take that file (no write permission, no free inode) but `path` exists and can be
// written, `path` is overwritten in place instead, which a crash during the write can
// leave damaged. Nothing is flushed to stable storage: see BackgroundFileWriter. The
// directory is not created.
FileReplaced replaceFile(const std::string& path, std::string_view text);

// Removes the temporary files that replaceFile() calls in processes killed meanwhile
// left beside `path`: regular files of its naming pattern only, and none that a running
// replaceFile() is still writing.
void removeLeftoverTemporaries(const std::string& path);

// Keeps `path` holding the newest of a series of contents, written and then flushed to
// stable storage on a thread of its own, so that whoever changes the content never waits
// for the disk. A request is served by the next write that starts after it was made,
// which writes the content newest at that moment: requests that arrive during a write
// are all served by the one that follows. A successful write is then flushed (the file,
// then its directory): at once when no request waits, else after the waiting writes but
// within a tenth of a second. A failed write is made again, with the content newest
// then, after a pause that grows from 1 s to 30 s, until one succeeds; its requests are
// served by the failed write all the same. The thread starts at the first request, blocks the
// process's asynchronous signals, and is joined by the destructor once every request
// has been served and every write flushed.
class BackgroundFileWriter {
 public:
  struct Content {
    std::uint64_t version = 0;  // rises with every change of the text
    std::string text;
  };
  // Gives the newest content; called on the writer's thread, never under its lock.
  using Source = std::function<Content()>;
  using Done = std::function<void()>;

  BackgroundFileWriter(std::string path, Source source);
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  // Asks for the newest content to be written; returns at once, with the ticket of the
  // request.
  std::uint64_t request();
  // Runs `done` once the write that serves `ticket` is over, whether or not it succeeded:
  // on the writer's thread, or at once on the caller's when it is over already.
  void whenServed(std::uint64_t ticket, Done done);
  // The version of the newest content written successfully; 0 before the first.
  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
  // Writes made so far that succeeded and that failed.
  std::uint64_t writesSucceeded() const { return succeeded_.load(std::memory_order_relaxed); }
  std::uint64_t writesFailed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct Waiter {
    std::uint64_t ticket;
    Done done;
  };

  void run();
  void flush();

  const std::string path_;
  const std::string directory_;
  const Source source_;
  std::atomic<std::uint64_t> written_{0};
  // Written by the writer's thread only.
  std::atomic<std::uint64_t> succeeded_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Under mutex_: requests made and requests served so far, and who waits for which.
  std::uint64_t requested_ = 0;
  std::uint64_t served_ = 0;
  std::vector<Waiter> waiters_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
