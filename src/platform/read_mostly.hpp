// A value that every event loop reads on its hot path and that is replaced rarely (route
// tables, say). Readers take no lock and write no shared memory: each thread keeps the
// last snapshot it saw and only compares a version number, which stays in every core's
// cache until a writer publishes. Writers copy the value, edit the copy and publish it.
//
//   ReadMostly<std::map<std::string, int>> table;
//   table.update([](auto& m) { m["a"] = 1; });
//   int a = table.read([](const auto& m) { return m.at("a"); });
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace detail {

// The snapshots one thread last saw, of the few read-mostly values it reads.
struct SnapshotCache {
  struct Slot {
    std::uint64_t owner = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const void> value;
  };
  static constexpr int kSlots = 8;
  Slot slots[kSlots];
  int nextVictim = 0;

  static SnapshotCache& local() {
    thread_local SnapshotCache cache;
    return cache;
  }
};

inline std::uint64_t nextReadMostlyId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

template <class T>
class ReadMostly {
 public:
  explicit ReadMostly(T initial = T()) : current_(std::make_shared<const T>(std::move(initial))) {}
  explicit ReadMostly(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}
  ReadMostly(const ReadMostly&) = delete;
  ReadMostly& operator=(const ReadMostly&) = delete;

  // Calls `reader` with the value as last published and returns what it returns. The
  // reference must not outlive the call.
  template <class F>
  decltype(auto) read(F&& reader) const {
    auto& cache = detail::SnapshotCache::local();
    const std::uint64_t version = version_.load(std::memory_order_acquire);
    for (auto& slot : cache.slots) {
      if (slot.owner == id_ && slot.version == version) {
        return std::forward<F>(reader)(*static_cast<const T*>(slot.value.get()));
      }
    }
    auto& slot = refresh(cache);
    return std::forward<F>(reader)(*static_cast<const T*>(slot.value.get()));
  }

  // Publishes a copy of the value edited by `edit`; readers see it from their next read.
  // Writers are serialised; a reader never waits for one beyond the copy of a pointer.
  template <class F>
  void update(F&& edit) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<T>(*current_);
    std::forward<F>(edit)(*next);
    current_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

  // Publishes a value made elsewhere, for writers that build the next value themselves.
  void publish(std::shared_ptr<const T> next) {
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
    version_.fetch_add(1, std::memory_order_release);
  }

 private:
  detail::SnapshotCache::Slot& refresh(detail::SnapshotCache& cache) const {
    detail::SnapshotCache::Slot* slot = nullptr;
    for (auto& s : cache.slots) {
      if (s.owner == id_) slot = &s;
    }
    if (!slot) {
      slot = &cache.slots[cache.nextVictim];
      cache.nextVictim = (cache.nextVictim + 1) % detail::SnapshotCache::kSlots;
      slot->owner = id_;
    }
    std::lock_guard lock(mutex_);
    slot->version = version_.load(std::memory_order_relaxed);
    slot->value = current_;
    return *slot;
  }

  const std::uint64_t id_ = detail::nextReadMostlyId();
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace platform
