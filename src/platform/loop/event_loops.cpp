#include "platform/loop/event_loops.hpp"

#include <thread>

#include "platform/process.hpp"
#include "platform/loop/uring/loop_ring.hpp"

namespace platform {

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = usableCpuCount();
  // Each loop waits on a ring of its own where the kernel allows it, else on epoll.
  const bool rings = uring::refusal() == nullptr;
  loops_.reserve(count);
  guards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each loop is run by one thread only: the hint lets the scheduler skip the work of
    // waking other threads.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    if (rings) uring::prepare(*loops_.back());
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
}

EventLoops::~EventLoops() { stop(); }

std::vector<boost::asio::io_context*> EventLoops::all() {
  std::vector<boost::asio::io_context*> out;
  out.reserve(loops_.size());
  for (auto& loop : loops_) out.push_back(loop.get());
  return out;
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([loop = loops_[i].get()] {
      // Loop 0 runs on the calling thread, which keeps the process's name.
      nameThisThread("gateway-loop");
      uring::LoopRing ring(*loop);
      loop->run();
    });
  }
  {
    uring::LoopRing ring(*loops_[0]);
    loops_[0]->run();
  }
  for (auto& t : threads) t.join();
}

void EventLoops::stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& loop : loops_) loop->stop();
}

}  // namespace platform
