// Event loops that wait on an io_uring of their own (Linux), with Asio's epoll reactor
// as the fallback when the kernel has no io_uring or refuses it.
//
//   if (uring::refusal() == nullptr) uring::prepare(ioc);   // before anything uses ioc
//   ...
//   { uring::LoopRing ring(ioc); ioc.run(); }               // on the thread that runs ioc
//
// A prepared loop still is an asio::io_context: timers, the resolver, TLS and Asio's
// sockets work as before. What changes is how its thread waits: on the ring, which also
// watches Asio's epoll set, so one io_uring_enter per pass of the loop submits every
// ring operation queued in that pass and collects what completed. Elsewhere these are
// no-ops and no loop has a ring.
#pragma once

#include <boost/asio/io_context.hpp>

namespace platform::uring {

class Ring;

#ifdef __linux__

// Why this process cannot serve on rings, or nullptr when it can. Asked of the kernel
// once (the first call): io_uring_setup with the loop's flags (ENOSYS: no io_uring or a
// seccomp filter; EPERM: kernel.io_uring_disabled or a filter; EINVAL: a kernel older
// than 6.1), every operation the loops use (IORING_REGISTER_PROBE), a table of direct
// descriptors, and one socket option set through URING_CMD (Linux 6.7), which also
// shows that io_uring_enter is allowed. Under valgrind, whose io_uring_enter keeps the
// process's other threads from running while it waits, the answer is no.
const char* refusal();

// Makes `loop` wait on a ring when a LoopRing is open for it. Before anything has used
// `loop` (its first timer or socket).
void prepare(boost::asio::io_context& loop);

// While it lives, the calling thread's runs of the prepared `loop` wait on a ring of
// this thread's (made here; when it cannot be, the loop waits on epoll as if not
// prepared). The destructor, on the same thread after the runs, cancels what is still
// in the ring and drops those operations' handlers, as Asio drops the handlers of a
// stopped loop.
class LoopRing {
 public:
  explicit LoopRing(boost::asio::io_context& loop);
  ~LoopRing();
  LoopRing(const LoopRing&) = delete;
  LoopRing& operator=(const LoopRing&) = delete;

 private:
  Ring* ring_ = nullptr;
};

// The ring that `loop` waits on when the calling thread runs it on one, else nullptr.
Ring* ringOf(boost::asio::execution_context& loop);

#else

inline const char* refusal() { return "io_uring is Linux's"; }
inline void prepare(boost::asio::io_context&) {}
class LoopRing {
 public:
  explicit LoopRing(boost::asio::io_context&) {}
};
inline Ring* ringOf(boost::asio::execution_context&) { return nullptr; }

#endif

}  // namespace platform::uring
