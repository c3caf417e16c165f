// How a prepared io_context waits on its ring.
//
// Asio's scheduler runs its "task" (the epoll reactor) once per pass of its queue: with
// a wait when nothing else is queued, without one otherwise, and it makes the reactor's
// wait return (epoll_ctl on an eventfd in the epoll set) when a handler is posted from
// another thread or the loop is stopped. The reactor of a prepared loop is a subclass
// of Asio's that keeps all of that and replaces only the waiting: instead of
// epoll_wait it enters the ring, whose operations include a poll of the epoll
// descriptor; Asio's epoll set is read (epoll_wait without waiting) only in passes in
// which that poll fired. Asio's timers fire on time without a timeout of our own, since
// the reactor arms a timerfd in its epoll set for the next one.
//
// The completions of ring operations are run in place by that same pass, inside the
// io_context's run, so a coroutine resumed from one runs as it would from any handler
// (dispatch is inline, posts go to the loop's private queue).
#include "platform/loop/uring/loop_ring.hpp"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/detail/epoll_reactor.hpp>

#include "platform/loop/uring/ring.hpp"

namespace platform::uring {

// In asio_impl.cpp, where Asio's sources are compiled: the epoll descriptor of a reactor.
int epollDescriptorOf(boost::asio::detail::epoll_reactor& reactor);

namespace {

namespace asio = boost::asio;

class RingReactor final : public asio::detail::epoll_reactor {
 public:
  explicit RingReactor(asio::execution_context& context)
      : epoll_reactor(context), epoll_(epollDescriptorOf(*this)), watch_(this) {}

  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    Ring* ring = ring_.get();
    if (ring == nullptr || ring->closed()) return epoll_reactor::run(usec, ops);
    // The watch of the epoll set is one-shot, armed again with the next enter after each
    // read of the set: a set that still holds events (more than one read takes) fires
    // again at once, and a pass that has nothing else for the kernel makes no call.
    if (usec != 0) {
      watchEpoll(*ring);
      ring->enter(usec);
    } else if (ring->busy()) {
      watchEpoll(*ring);
      ring->enter(0);
    }
    ring->reap();
    if (epollReady_) {
      epollReady_ = false;
      watching_ = false;
      epoll_reactor::run(0, ops);
    }
  }

  Ring* attach(std::unique_ptr<Ring> ring, asio::io_context& loop) {
    ring_ = std::move(ring);
    ring_->setWorkHooks([](void* c) { static_cast<asio::io_context*>(c)->get_executor().on_work_started(); },
                        [](void* c) { static_cast<asio::io_context*>(c)->get_executor().on_work_finished(); },
                        &loop);
    return ring_.get();
  }

 private:
  void watchEpoll(Ring& ring) {
    if (watching_) return;
    watching_ = true;
    ring.pollInternal(watch_, epoll_);
  }

  struct EpollWatch : Completion {
    explicit EpollWatch(RingReactor* reactor)
        : Completion(&EpollWatch::fired, &EpollWatch::keep), reactor(reactor) {}
    static void fired(Completion* c, int, unsigned) {
      static_cast<EpollWatch*>(c)->reactor->epollReady_ = true;
    }
    static void keep(Completion*) {}
    RingReactor* reactor;
  };

  int epoll_;
  EpollWatch watch_;
  bool watching_ = false;
  bool epollReady_ = false;
  // Kept until the loop goes (closed, once its thread is done with it): sockets that
  // outlive the runs still ask it how to close.
  std::unique_ptr<Ring> ring_;
};

// The loop this thread runs on a ring, and that ring.
thread_local asio::io_context* tRingLoop = nullptr;
thread_local Ring* tRing = nullptr;

// The operations a loop's ring submits, and their names for the refusal's text.
constexpr int kOpcodes[] = {IORING_OP_SOCKET,       IORING_OP_URING_CMD, IORING_OP_CONNECT,
                            IORING_OP_LINK_TIMEOUT, IORING_OP_SEND,      IORING_OP_SENDMSG,
                            IORING_OP_RECV,         IORING_OP_POLL_ADD,  IORING_OP_ASYNC_CANCEL,
                            IORING_OP_SHUTDOWN,     IORING_OP_CLOSE,     IORING_OP_NOP};
constexpr const char* kOpcodeNames[] = {"SOCKET",       "URING_CMD", "CONNECT", "LINK_TIMEOUT",
                                        "SEND",         "SENDMSG",   "RECV",    "POLL_ADD",
                                        "ASYNC_CANCEL", "SHUTDOWN",  "CLOSE",   "NOP"};
static_assert(std::size(kOpcodes) == std::size(kOpcodeNames));

std::string probe() {
  // Valgrind (3.19) runs one thread at a time and takes io_uring_enter for a call that
  // never blocks: a loop waiting on its ring would keep every other thread from running.
  // It preloads a library of its own into every program it runs.
  if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "/vgpreload_")) {
    return "under valgrind";
  }
  std::string why;
  std::unique_ptr<Ring> ring = Ring::open(why);
  if (!ring) {
    if (why.find(std::strerror(ENOSYS)) != std::string::npos)
      why += " (no io_uring here, or refused by seccomp)";
    if (why.find(std::strerror(EPERM)) != std::string::npos) why += " (kernel.io_uring_disabled, or seccomp)";
    if (why.find(std::strerror(EINVAL)) != std::string::npos) why += " (a kernel older than 6.1)";
    return why;
  }
  const std::optional<std::size_t> missing = ring->firstUnsupported(kOpcodes);
  if (!missing) return "IORING_REGISTER_PROBE failed";
  if (*missing < std::size(kOpcodes)) return std::string("io_uring has no ") + kOpcodeNames[*missing];

  // A socket option through the ring: the socket commands came last (6.7), and a filter
  // that allows io_uring_setup may still refuse io_uring_enter.
  struct Result : Completion {
    Result()
        : Completion([](Completion* c, int r, unsigned) { static_cast<Result*>(c)->result = r; },
                     [](Completion*) {}) {}
    int result = 1;
  } result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  const int one = 1;
  ring->setOption(result, {fd, false}, IPPROTO_TCP, TCP_NODELAY, &one);
  for (int i = 0; i < 100 && result.result == 1; ++i) {
    ring->enter(10'000);
    ring->reap();
  }
  ::close(fd);
  if (result.result == 1) return "io_uring_enter: no completion";
  if (result.result < 0) return std::string("setsockopt through URING_CMD: ") + std::strerror(-result.result);
  return {};
}

}  // namespace

const char* refusal() {
  static const std::string why = probe();
  return why.empty() ? nullptr : why.c_str();
}

void prepare(asio::io_context& loop) {
  asio::add_service<asio::detail::epoll_reactor>(loop, new RingReactor(loop));
}

LoopRing::LoopRing(asio::io_context& loop) {
  if (!asio::has_service<asio::detail::epoll_reactor>(loop)) return;
  auto* reactor = dynamic_cast<RingReactor*>(&asio::use_service<asio::detail::epoll_reactor>(loop));
  if (reactor == nullptr) return;
  std::string why;
  std::unique_ptr<Ring> ring = Ring::open(why);
  if (!ring) return;
  ring_ = reactor->attach(std::move(ring), loop);
  tRingLoop = &loop;
  tRing = ring_;
}

LoopRing::~LoopRing() {
  if (ring_ == nullptr) return;
  ring_->close();
  tRingLoop = nullptr;
  tRing = nullptr;
}

Ring* ringOf(asio::execution_context& loop) {
  return tRingLoop != nullptr && static_cast<asio::execution_context*>(tRingLoop) == &loop ? tRing : nullptr;
}

}  // namespace platform::uring
