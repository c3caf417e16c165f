// A value that every event loop reads on its hot path and that is replaced rarely (route
// tables, say). Readers take no lock and write no shared memory: each thread keeps the
// last snapshot it saw and only compares a version number, which stays in every core's
// cache until a writer publishes. Writers copy the value, edit the copy and publish it;
// a reader that meets a new version only swaps a pointer, never waits for a writer's copy.
//
//   ReadMostly<std::map<std::string, int>> table;
//   table.update([](auto& m) { m["a"] = 1; });
//   int a = table.read([](const auto& m) { return m.at("a"); });
//
// A thread keeps its snapshot until it reads again, so a value whose copies share their
// unchanged parts (platform::PersistentMap, shared pointers per part) makes an old
// snapshot cost only what has changed since; a plain std::map costs a whole copy per
// update and per thread that still holds an older one.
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
  // Writers are serialised among themselves; the copy and the edit are made outside
  // anything a reader waits on.
  template <class F>
  void update(F&& edit) {
    std::lock_guard lock(writeMutex_);
    auto next = std::make_shared<T>(*currentLocked());
    std::forward<F>(edit)(*next);
    publishLocked(std::move(next));
  }

  // As update(), but publishes only when `edit` returns true (it may refuse the change
  // after looking at the value); returns what `edit` returned.
  template <class F>
  bool tryUpdate(F&& edit) {
    std::lock_guard lock(writeMutex_);
    auto next = std::make_shared<T>(*currentLocked());
    if (!std::forward<F>(edit)(*next)) return false;
    publishLocked(std::move(next));
    return true;
  }

  // Publishes a value made elsewhere, for writers that build the next value themselves.
  void publish(std::shared_ptr<const T> next) {
    std::lock_guard lock(writeMutex_);
    publishLocked(std::move(next));
  }

 private:
  // Under writeMutex_, which alone changes current_: no lock is needed to look at it.
  const std::shared_ptr<const T>& currentLocked() const { return current_; }

  // The value goes out before its version: a reader that sees the new version also gets
  // the new value (or a newer one). The pointer's lock is held for the swap alone; the old
  // value is freed after it, when no reader holds it.
  void publishLocked(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(pointerMutex_);
      current_.swap(next);
    }
    version_.fetch_add(1, std::memory_order_release);
  }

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
    // The version first: the value loaded after it is at least that new, so the slot can
    // only claim too old a version (and refresh again), never too new.
    slot->version = version_.load(std::memory_order_acquire);
    std::shared_ptr<const void> previous;
    {
      std::lock_guard lock(pointerMutex_);
      previous = std::exchange(slot->value, current_);
    }
    return *slot;
  }

  const std::uint64_t id_ = detail::nextReadMostlyId();
  // Serialises writers; readers never take it.
  std::mutex writeMutex_;
  // Guards current_ for the moment of a swap (writers) or a copy (a reader meeting a new
  // version), never for a copy or an edit of the value. A plain mutex rather than an
  // atomic shared pointer, whose lock-bit implementation in libstdc++ 12 releases its
  // loads with relaxed order, which the race detector rightly cannot pair with a store.
  mutable std::mutex pointerMutex_;
  std::shared_ptr<const T> current_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace platform
