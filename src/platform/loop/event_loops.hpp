// One event loop per CPU the process may use: an io_context per thread, each run with the concurrency hint 1.
// Whatever a loop starts (a connection, its upstream sockets, its timers) stays on that
// loop, so nothing on the hot path needs a strand or a post to another thread.
//
//   platform::EventLoops loops;           // as many as the process may use CPUs
//   server.start();                       // hands connections to loops.at(i)
//   loops.run();                          // loop 0 here, the others on threads of their own
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

class EventLoops {
 public:
  // `count` loops; 0 means one per CPU the process may use (usableCpuCount()).
  explicit EventLoops(std::size_t count = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *loops_[i]; }
  // The loops in order, for components that spread work over them.
  std::vector<boost::asio::io_context*> all();

  // Runs every loop until stop(): loop 0 on the calling thread, each other loop on a
  // thread of its own named "gateway-loop", joined before returning.
  void run();
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> guards_;
};

}  // namespace platform
