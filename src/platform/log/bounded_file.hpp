// A log file kept below a size. When the next line would take the file past its bound,
// the file is renamed to PATH.1 (replacing an older one) and the lines go on in a new,
// empty PATH, readable by its owner only like the first. Every line lands whole in one of
// the two: threads write at once, each line by one write of the caller's, and a switch
// waits for the lines already placed in the old file.
//
//   platform::BoundedFile bound(fd, "logs/route.log", 10 << 20);
//   int failure = bound.write(line, [&](std::string_view l) { return output.write(l); });
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace platform {

class BoundedFile {
 public:
  // `fd` is the file at `path`, open for appending and as openLogFile() leaves it
  // (empty). It stays the descriptor the lines go to: a switch puts the new file behind
  // the same number. Anything but a regular file is never switched.
  BoundedFile(int fd, std::string path, std::uint64_t maxBytes);
  BoundedFile(const BoundedFile&) = delete;
  BoundedFile& operator=(const BoundedFile&) = delete;

  // Writes `line` by `write` (one write to the descriptor; returns 0 or an errno) into
  // the file, switching files first when the line would pass the bound. A line longer
  // than the bound goes alone into a file of its own.
  template <class Write>
  int write(std::string_view line, Write&& write) {
    for (;;) {
      std::shared_lock placing(mutex_);
      const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
      const std::uint64_t at = used_.fetch_add(line.size(), std::memory_order_relaxed);
      if (at == 0 || at + line.size() <= maxBytes_ || stopped_.load(std::memory_order_relaxed)) {
        return write(line);
      }
      placing.unlock();
      switchFrom(generation);
    }
  }

  // The bytes placed in the current file.
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  void switchFrom(std::uint64_t generation);
  // The switch itself, under the lock taken alone; `replaced` is the older part that
  // PATH.1 named before, if it is handed back open.
  void switchAlone(std::uint64_t generation, int& replaced);

  const int fd_;
  const std::string path_;
  const std::uint64_t maxBytes_;
  // Writers place their lines under it shared; a switch takes it alone.
  std::shared_mutex mutex_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> generation_{0};
  // Set when the file cannot be switched (not a regular file, or a switch failed): the
  // lines then go on without a bound.
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
