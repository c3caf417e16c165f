// The loop's tick: deadlines fire once their limit has passed, in the order they run
// out, not when disarmed first; sweepers are called until they end; and the tick stops
// when nothing waits on it (the loop then runs out of work).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/loop/loop_tick.hpp"

namespace platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fired : LoopTick::Deadline {
  std::string name;
  std::vector<std::string>* log = nullptr;
  Clock::time_point at;
};

void record(LoopTick::Deadline& d) {
  auto& self = static_cast<Fired&>(d);
  self.at = Clock::now();
  self.log->push_back(self.name);
}

TEST(LoopTickTest, DeadlinesFireOnceAfterTheirLimitsUnlessDisarmedAndTheTickThenStops) {
  asio::io_context io;
  LoopTick& tick = LoopTick::of(io.get_executor());
  std::vector<std::string> log;
  Fired late, early, disarmed, again;
  for (auto* d : {&late, &early, &disarmed, &again}) d->log = &log;
  late.name = "late";
  early.name = "early";
  disarmed.name = "disarmed";
  again.name = "re-armed";
  const Clock::time_point start = Clock::now();
  late.arm(tick, 300ms, record);
  early.arm(tick, 100ms, record);
  disarmed.arm(tick, 100ms, record);
  disarmed.disarm();
  // Armed twice: only the second limit counts.
  again.arm(tick, 50ms, record);
  again.arm(tick, 200ms, record);

  // Returns only once the tick has stopped: nothing else keeps the loop busy.
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "the tick went on with nothing armed";
  EXPECT_EQ(log, (std::vector<std::string>{"early", "re-armed", "late"}));
  EXPECT_GE(early.at - start, 100ms);
  EXPECT_GE(again.at - start, 200ms);
  EXPECT_GE(late.at - start, 300ms);
  EXPECT_LT(late.at - start, 5s);
  EXPECT_FALSE(late.armed());
}

TEST(LoopTickTest, SweepersAreCalledEachPeriodUntilTheyEnd) {
  struct Counting : LoopTick::Sweeper {
    int left = 3;
    int calls = 0;
    bool sweep() override {
      ++calls;
      return --left > 0;
    }
  };
  asio::io_context io;
  auto sweeper = std::make_shared<Counting>();
  LoopTick::of(io.get_executor()).subscribe(sweeper, 20ms);
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(sweeper->calls, 3);
  EXPECT_EQ(sweeper.use_count(), 1) << "an ended sweeper is let go";
}

}  // namespace
}  // namespace platform
