// The tick of one loop: one timer, running only while something waits on it, that
// enforces many limits on waits to within a tick, so that no wait costs a timer (or a
// race of coroutines) of its own. It serves sweepers, called every period of their own
// while subscribed (the server's lists of connections waiting on their clients), and
// deadlines, each calling its owner once when its limit has passed (a connect, a TLS
// handshake) unless disarmed before.
//
//   LoopTick& tick = LoopTick::of(executor);
//   deadline.arm(tick, 200s, [](LoopTick::Deadline& d) { ... cancel what it bounds ... });
//   co_await work();
//   deadline.disarm();  // also when it fired: a no-op then
//
// Everything runs on the loop's thread; a loop is one io_context, run by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform {

class LoopTick : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  class Sweeper {
   public:
    virtual ~Sweeper() = default;
    // Called every period while subscribed; returns false to end the subscription.
    virtual bool sweep() = 0;
  };

  // A limit on one wait, owned by whoever waits (and kept in place while armed).
  class Deadline {
   public:
    using Fire = void (*)(Deadline&);

    Deadline() = default;
    ~Deadline() { disarm(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Calls `fire` once, from the tick, when `limit` has passed (and up to a tenth of it,
    // at most a second, more), unless disarmed first. Re-arms one that is armed.
    void arm(LoopTick& tick, Clock::duration limit, Fire fire);
    void disarm();
    bool armed() const { return tick_ != nullptr; }

   private:
    friend class LoopTick;
    LoopTick* tick_ = nullptr;
    std::size_t lane_ = 0;
    Deadline* prev_ = nullptr;
    Deadline* next_ = nullptr;
    Clock::time_point due_;
    Fire fire_ = nullptr;
  };

  static boost::asio::execution_context::id id;
  explicit LoopTick(boost::asio::io_context& loop);

  // The tick of the loop that `executor` runs on, made on first use.
  static LoopTick& of(const boost::asio::any_io_executor& executor);

  // Sweeps every `period` until sweep() returns false; the sweeper is held meanwhile.
  void subscribe(std::shared_ptr<Sweeper> sweeper, Clock::duration period);

 private:
  // Deadlines of one length of time, which therefore run out in the order they were
  // armed: the first of a lane is the next of it to fire.
  struct Lane {
    Clock::duration limit;
    Clock::duration precision;
    Deadline* first = nullptr;
    Deadline* last = nullptr;
  };
  struct Subscription {
    std::shared_ptr<Sweeper> sweeper;
    Clock::duration period;
    Clock::time_point due;
  };

  void shutdown() override;
  void ensureRunning(Clock::duration precision);
  void onTick();
  Clock::duration finest() const;

  boost::asio::steady_timer timer_;
  std::vector<Lane> lanes_;
  std::vector<Subscription> subscriptions_;
  // The period the running timer waits, zero while it is not running.
  Clock::duration running_{0};
  bool shutDown_ = false;
};

}  // namespace platform
