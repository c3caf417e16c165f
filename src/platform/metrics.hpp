// Counters that the serving threads bump without sharing a cache line, a lock or an
// atomic read-modify-write, and that a reader on any thread sums when it wants totals.
//
// Each thread that counts owns a block of OwnedCounters (PerThread::local()); only that
// thread writes its block, with a relaxed load and store (a plain increment in the
// machine code), and a reader loads every block's counters with relaxed loads, which is
// race-free and sees each count as it stood a moment ago.
//
//   struct Block { platform::metrics::OwnedCounter requests; };
//   platform::metrics::PerThread<Block> blocks;     // one per Block type
//   blocks.local().requests.add();                  // on any thread
//   std::uint64_t total = 0;
//   blocks.forEach([&](const Block& b) { total += b.requests.get(); });
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::metrics {

// A count written by one thread only and read by any.
class OwnedCounter {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(std::uint64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A block of counters for each thread that writes, made at the thread's first write and
// kept for the life of the process (a thread that ended still counts in the totals).
// The calling thread's block is found through a thread-local pointer per Block type, so
// a program has one PerThread per Block type.
template <class Block>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's block; only this thread may write it.
  Block& local() {
    Block* mine = mine_;
    return mine ? *mine : enroll();
  }

  // Calls `visit` with every block, for reading.
  template <class F>
  void forEach(F&& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& block : blocks_) visit(static_cast<const Block&>(*block));
  }

 private:
  Block& enroll() {
    auto block = std::make_unique<Block>();
    Block* raw = block.get();
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    mine_ = raw;
    return *raw;
  }

  static inline thread_local Block* mine_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

// Slots 0 .. kChunk * kChunks - 1 of T, made a chunk at a time when the owning thread
// first asks for one of them; any thread may look at the slots made so far.
template <class T, std::size_t kChunk, std::size_t kChunks>
class GrowingSlots {
 public:
  static constexpr std::size_t kCapacity = kChunk * kChunks;

  GrowingSlots() = default;
  ~GrowingSlots() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
  }
  GrowingSlots(const GrowingSlots&) = delete;
  GrowingSlots& operator=(const GrowingSlots&) = delete;

  // For the owning thread only; `i` below kCapacity.
  T& at(std::size_t i) {
    auto& chunk = chunks_[i / kChunk];
    T* slots = chunk.load(std::memory_order_relaxed);
    if (!slots) {
      slots = new T[kChunk];
      chunk.store(slots, std::memory_order_release);
    }
    return slots[i % kChunk];
  }

  // For any thread: the slot, or null when its chunk was never made (it counts nothing).
  const T* find(std::size_t i) const {
    if (i >= kCapacity) return nullptr;
    const T* slots = chunks_[i / kChunk].load(std::memory_order_acquire);
    return slots ? &slots[i % kChunk] : nullptr;
  }

 private:
  std::array<std::atomic<T*>, kChunks> chunks_{};
};

// Upper bounds of the latency buckets, in nanoseconds: fine below a millisecond, where a
// forwarded request on this machine ends, and up to a minute. The last bucket takes
// everything above.
inline constexpr std::array<std::uint64_t, 18> kLatencyBounds = {
    100'000,       250'000,       500'000,       1'000'000,      2'500'000,      5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};
inline constexpr std::size_t kLatencyBuckets = kLatencyBounds.size() + 1;

// Latencies as plain numbers: what readers sum, subtract and ask for quantiles.
struct LatencyCounts {
  // Not cumulative: counts[i] holds the latencies above bound i - 1 up to bound i.
  std::array<std::uint64_t, kLatencyBuckets> counts{};
  std::uint64_t sumNanoseconds = 0;

  std::uint64_t total() const;
  LatencyCounts& operator+=(const LatencyCounts& other);
  // What was added after `earlier` (an older reading of the same latencies).
  LatencyCounts since(const LatencyCounts& earlier) const;
  // The q-quantile (0 < q <= 1) in seconds, interpolated within its bucket; the top
  // bound for latencies above it. Nothing when no latency was counted.
  std::optional<double> quantile(double q) const;
};

// Latencies counted by one thread into fixed buckets.
class LatencyHistogram {
 public:
  void observe(std::chrono::nanoseconds latency) {
    const std::uint64_t ns = latency.count() > 0 ? static_cast<std::uint64_t>(latency.count()) : 0;
    std::size_t i = 0;
    while (i < kLatencyBounds.size() && ns > kLatencyBounds[i]) ++i;
    counts_[i].add();
    sum_.add(ns);
  }
  void addTo(LatencyCounts& out) const;

 private:
  std::array<OwnedCounter, kLatencyBuckets> counts_;
  OwnedCounter sum_;
};

}  // namespace platform::metrics
