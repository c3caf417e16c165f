#include "platform/log/bounded_file.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/log/console.hpp"
#include "platform/files.hpp"
#include "platform/text/text.hpp"

namespace platform {

BoundedFile::BoundedFile(int fd, std::string path, std::uint64_t maxBytes)
    : fd_(fd), path_(std::move(path)), maxBytes_(maxBytes) {
  struct stat info {};
  // A device or a FIFO has no size to keep: it is written as it is.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) stopped_.store(true);
}

void BoundedFile::switchFrom(std::uint64_t generation) {
  int replaced = -1;
  switchAlone(generation, replaced);
  // The older part's pages are freed here, while the others write on.
  if (replaced >= 0) closeFile(replaced);
}

void BoundedFile::switchAlone(std::uint64_t generation, int& replaced) {
  std::unique_lock alone(mutex_);
  if (generation_.load(std::memory_order_relaxed) != generation || stopped_.load(std::memory_order_relaxed)) {
    return;  // another writer switched meanwhile
  }
  // Every line placed in the old file has been written by now: its writers held the
  // lock shared until their write returned.
  const std::string older = path_ + ".1";
  std::string failure;
  if (!moveReplacing(path_, older, replaced)) {
    failure = fmt::format("rename {} {}: {}", path_, older, lowerFirst(std::strerror(errno)));
  } else {
    const int fresh = openLogFile(path_);
    if (fresh < 0) {
      failure = fmt::format("open {}: {}", path_, lowerFirst(std::strerror(errno)));
    } else if (!replaceDescriptor(fresh, fd_)) {
      failure = fmt::format("dup2 {}: {}", path_, lowerFirst(std::strerror(errno)));
    }
  }
  if (!failure.empty()) {
    // The lines go on where they can (the renamed file, if it came to that), unbounded.
    stopped_.store(true);
    writeStderr(fmt::format("Failed to switch log files, {}; the log is no longer bounded\n", failure));
    return;
  }
  used_.store(0, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace platform
