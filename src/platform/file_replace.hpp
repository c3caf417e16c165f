// Rewriting a small file as a whole without making its writer wait for the disk: the
// new content replaces the old in one rename, and the flush to stable storage happens on
// a thread of its own.
#ifndef PLATFORM_FILE_REPLACE_HPP_
#define PLATFORM_FILE_REPLACE_HPP_

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
// leave damaged. Nothing is flushed to stable storage: see FileSyncer. The directory is
// not created.
FileReplaced replaceFile(const std::string& path, std::string_view text);

// Removes the temporary files that replaceFile() calls in processes killed meanwhile
// left beside `path`: regular files of its naming pattern only, and none that a running
// replaceFile() is still writing.
void removeLeftoverTemporaries(const std::string& path);

// Flushes `path` and its directory to stable storage on a thread of its own, on request.
// Requests coalesce: however many arrive while a flush runs, one more follows it. The
// thread starts at the first request, blocks the process's asynchronous signals, and is
// joined by the destructor after the flush it owes.
class FileSyncer {
 public:
  explicit FileSyncer(std::string path);
  ~FileSyncer();
  FileSyncer(const FileSyncer&) = delete;
  FileSyncer& operator=(const FileSyncer&) = delete;

  // Asks for a flush of what `path` names now; returns at once.
  void request();

 private:
  void run();
  void syncOnce();

  std::string path_;
  std::string directory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform

#endif  // PLATFORM_FILE_REPLACE_HPP_
