/*
 * Keeps deadlines in lanes, one per distinct limit, and sweepers in a list, all driven by one
 * timer. Arming or subscribing starts that timer or cuts its wait short; each tick fires the
 * expired deadlines, then runs the sweepers that are due, and waits again for the finest period
 * still needed. With nothing armed or subscribed the timer stays idle. There are no locks, so
 * calls must come from the loop's thread.
 */
#include "platform/loop/loop_tick.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

namespace platform {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::execution_context::id LoopTick::id;

LoopTick::LoopTick(asio::io_context& loop) : asio::execution_context::service(loop), timer_(loop) {}

LoopTick& LoopTick::of(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) throw std::logic_error("a loop tick needs a loop's executor");
  // Not remembered per thread: a loop destroyed and another made at its address would
  // find the old one's tick.
  return asio::use_service<LoopTick>(loop->context());
}

void LoopTick::Deadline::arm(LoopTick& tick, Clock::duration limit, Fire fire) {
  disarm();
  if (tick.shutDown_) return;
  auto lane =
      std::find_if(tick.lanes_.begin(), tick.lanes_.end(), [&](const Lane& l) { return l.limit == limit; });
  if (lane == tick.lanes_.end()) {
    // A limit of 50 ms gives 5 ms, raised to 10 ms; 3 s gives 300 ms; 200 s gives 20 s, cut to 1
    // s.
    const Clock::duration precision = std::clamp<Clock::duration>(limit / 10, 10ms, 1s);
    tick.lanes_.push_back(Lane{limit, precision});
    lane = tick.lanes_.end() - 1;
  }
  tick_ = &tick;
  // An index, since a later push_back may move the lanes; lanes are never erased, so it stays
  // valid.
  lane_ = static_cast<std::size_t>(lane - tick.lanes_.begin());
  due_ = Clock::now() + limit;
  fire_ = fire;
  prev_ = lane->last;
  next_ = nullptr;
  (lane->last ? lane->last->next_ : lane->first) = this;
  lane->last = this;
  tick.ensureRunning(lane->precision);
}

void LoopTick::Deadline::disarm() {
  if (tick_ == nullptr) return;
  Lane& lane = tick_->lanes_[lane_];
  (prev_ ? prev_->next_ : lane.first) = next_;
  (next_ ? next_->prev_ : lane.last) = prev_;
  prev_ = next_ = nullptr;
  tick_ = nullptr;
}

void LoopTick::subscribe(std::shared_ptr<Sweeper> sweeper, Clock::duration period) {
  if (shutDown_) return;
  subscriptions_.push_back(Subscription{std::move(sweeper), period, Clock::now() + period});
  ensureRunning(period);
}

// Zero when nothing waits. Emptied lanes stay in the vector but do not count.
LoopTick::Clock::duration LoopTick::finest() const {
  Clock::duration out{0};
  auto take = [&](Clock::duration d) { out = out == Clock::duration{0} ? d : std::min(out, d); };
  for (const Lane& lane : lanes_) {
    if (lane.first) take(lane.precision);
  }
  for (const Subscription& s : subscriptions_) take(s.period);
  return out;
}

void LoopTick::ensureRunning(Clock::duration precision) {
  if (running_ != Clock::duration{0}) {
    // A wait longer than asked ends now; the tick that follows waits the finer period.
    if (running_ > precision) timer_.cancel();
    return;
  }
  running_ = precision;
  timer_.expires_after(precision);
  // The error is ignored on purpose: a cancelled wait must still tick, to pick up the finer
  // period.
  timer_.async_wait([this](const boost::system::error_code&) {
    if (!shutDown_) onTick();
  });
}

void LoopTick::onTick() {
  running_ = Clock::duration{0};
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    // A deadline that fires may disarm or arm others, in this lane too: look again each time.
    while (lanes_[i].first && lanes_[i].first->due_ <= now) {
      Deadline& expired = *lanes_[i].first;
      const Deadline::Fire fire = expired.fire_;
      // Unlinked before the call, so that the callback may arm it again or destroy its owner; it
      // is not touched afterwards.
      expired.disarm();
      fire(expired);
    }
  }
  for (std::size_t i = 0; i < subscriptions_.size();) {
    Subscription& s = subscriptions_[i];
    if (s.due > now) {
      ++i;
      continue;
    }
    // Set before sweep(), which may subscribe another and so move the vector under `s`.
    s.due = now + s.period;
    // The sweeper stays alive while it sweeps, also when it ends its subscription.
    std::shared_ptr<Sweeper> sweeper = s.sweeper;
    if (sweeper->sweep()) {
      ++i;
    } else {
      subscriptions_.erase(subscriptions_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (const Clock::duration next = finest(); next != Clock::duration{0}) ensureRunning(next);
}

// Disarming clears each deadline's pointer to this tick, so one that outlives it is destroyed
// without reaching back here. None of them fires.
void LoopTick::shutdown() {
  shutDown_ = true;
  for (Lane& lane : lanes_) {
    while (lane.first) lane.first->disarm();
  }
  subscriptions_.clear();
  timer_.cancel();
}

}  // namespace platform
