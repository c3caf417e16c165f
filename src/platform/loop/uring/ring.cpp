#include "platform/loop/uring/ring.hpp"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace platform::uring {
namespace {

// What a completion's user_data holds: 0 for operations whose completion nobody waits
// for, an odd value for the close of a direct slot (the slot in the other bits), 2 for
// the cancellation of everything when the ring closes, else the Completion's address.
constexpr std::uint64_t kNobody = 0;
constexpr std::uint64_t kClosingEverything = 2;

std::uint64_t slotCloseTag(int slot) { return (static_cast<std::uint64_t>(slot) << 1) | 1; }

// A dial chain's step: low bits 100, the step, the chain's index and its generation.
constexpr std::uint64_t kChainStep = 4;
bool isChainStep(std::uint64_t data) { return (data & 7) == kChainStep; }
std::uint64_t chainStepTag(std::uint32_t index, std::uint32_t generation, DialChain::Step step) {
  return (static_cast<std::uint64_t>(generation) << 32) | (static_cast<std::uint64_t>(index) << 8) |
         (static_cast<std::uint64_t>(step) << 3) | kChainStep;
}

// Socket commands through URING_CMD, which liburing 2.3 has no helper for (the
// kernel's SOCKET_URING_OP_SETSOCKOPT, since Linux 6.7).
constexpr std::uint32_t kSocketSetOption = 3;

// Entries of the submission queue: a loop pass rarely queues more; a fuller queue goes
// in early. The completion queue is larger, since a pass may complete more than it
// submitted (each dial chain completes once per step).
constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 4096;
// Direct descriptors per loop; beyond them a dial takes a descriptor of the process.
constexpr unsigned kDirectSlots = 4096;

constexpr unsigned kSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                 IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG |
                                 IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;

void prepareSetOption(io_uring_sqe* sqe, Descriptor socket, int level, int name, const int* value) {
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = socket.index;
  if (socket.direct) sqe->flags |= IOSQE_FIXED_FILE;
  sqe->cmd_op = kSocketSetOption;
  // Level and name share `addr`, the length sits where splice_fd_in does, the value's
  // address in addr3.
  sqe->addr = static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) |
              (static_cast<std::uint64_t>(static_cast<std::uint32_t>(name)) << 32);
  sqe->splice_fd_in = sizeof(int);
  sqe->addr3 = reinterpret_cast<std::uint64_t>(value);
}

void onSocket(io_uring_sqe* sqe, Descriptor socket) {
  if (socket.direct) sqe->flags |= IOSQE_FIXED_FILE;
}

}  // namespace

std::unique_ptr<Ring> Ring::open(std::string& why) {
  std::unique_ptr<Ring> ring(new Ring());
  ring->ring_ = std::make_unique<io_uring>();
  io_uring_params params{};
  params.flags = kSetupFlags;
  params.cq_entries = kCompletionEntries;
  if (int rc = io_uring_queue_init_params(kSubmissionEntries, ring->ring_.get(), &params); rc < 0) {
    why = std::string("io_uring_setup: ") + std::strerror(-rc);
    return nullptr;
  }
  ring->closed_ = false;
  // The table may not be larger than the process's limit of descriptors.
  rlimit files{};
  unsigned slots = kDirectSlots;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < slots)
    slots = static_cast<unsigned>(files.rlim_cur);
  if (int rc = io_uring_register_files_sparse(ring->ring_.get(), slots); rc < 0) {
    why = std::string("io_uring_register (files): ") + std::strerror(-rc);
    return nullptr;
  }
  ring->freeSlots_.reserve(slots);
  for (unsigned i = slots; i > 0; --i) ring->freeSlots_.push_back(static_cast<int>(i - 1));
  return ring;
}

std::optional<std::size_t> Ring::firstUnsupported(std::span<const int> opcodes) const {
  // Asked of this ring: io_uring_get_probe() would set up and tear down a ring of its own.
  io_uring_probe* supported = io_uring_get_probe_ring(ring_.get());
  if (supported == nullptr) return std::nullopt;
  std::size_t i = 0;
  while (i < opcodes.size() && io_uring_opcode_supported(supported, opcodes[i])) ++i;
  io_uring_free_probe(supported);
  return i;
}

Ring::~Ring() { close(); }

void Ring::close() {
  if (closed_) return;
  // Everything still in the kernel is cancelled, and its completions awaited (a little
  // while at most: an operation that cannot be cancelled ends with the ring), so that
  // no buffer of a record dropped below is written after this.
  io_uring_sqe* sqe = entry();
  io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
  io_uring_sqe_set_data64(sqe, kClosingEverything);
  std::vector<Completion*> ended;
  std::vector<DialChain*> droppedChains;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool cancelled = false;
  const auto chainsLeft = [this] {
    return std::any_of(chains_.begin(), chains_.end(),
                       [](const ChainEntry& e) { return e.chain != nullptr; });
  };
  while ((!cancelled || first_ != nullptr || chainsLeft()) && std::chrono::steady_clock::now() < until) {
    __kernel_timespec wait{0, 10'000'000};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(ring_.get(), &cqe, 1, &wait, nullptr);
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(ring_.get(), head, cqe) {
      ++seen;
      const std::uint64_t data = cqe->user_data;
      if (isChainStep(data)) {
        // Only noted: the chain's record is dropped below with the others.
        const std::uint32_t index = static_cast<std::uint32_t>((data >> 8) & 0xffffff);
        DialChain* chain = index < chains_.size() ? chains_[index].chain : nullptr;
        if (chain != nullptr && chains_[index].generation == static_cast<std::uint32_t>(data >> 32)) {
          chain->reported |= 1u << ((data >> 3) & 31);
          if ((chain->reported & chain->awaited) == chain->awaited) {
            droppedChains.push_back(chain);
            chains_[index].chain = nullptr;
          }
        }
      } else if (data == kClosingEverything) {
        cancelled = true;
      } else if (data != kNobody && (data & 1) == 0 && !isChainStep(data)) {
        auto* c = reinterpret_cast<Completion*>(data);
        untrack(*c);
        ended.push_back(c);
      }
    }
    io_uring_cq_advance(ring_.get(), seen);
  }
  io_uring_queue_exit(ring_.get());
  closed_ = true;
  // Records dropped here may own sockets, whose close now needs no ring.
  while (first_ != nullptr) {
    Completion* c = first_;
    untrack(*c);
    ended.push_back(c);
  }
  for (ChainEntry& entry : chains_) {
    if (entry.chain != nullptr) droppedChains.push_back(std::exchange(entry.chain, nullptr));
  }
  if (pending_ > 0 && workFinished_) workFinished_(workContext_);
  pending_ = 0;
  for (Completion* c : ended) c->destroy(c);
  for (DialChain* chain : droppedChains) chain->dropped(chain);
}

int Ring::descriptor() const { return closed_ ? -1 : ring_->ring_fd; }

void Ring::setWorkHooks(void (*started)(void*), void (*finished)(void*), void* context) {
  workStarted_ = started;
  workFinished_ = finished;
  workContext_ = context;
}

io_uring_sqe* Ring::entry() {
  io_uring_sqe* sqe;
  // Full: what is queued goes in now, in order, ahead of this one.
  while ((sqe = io_uring_get_sqe(ring_.get())) == nullptr) io_uring_submit(ring_.get());
  // No field of the slot's last use may stay behind, user_data least of all.
  *sqe = io_uring_sqe{};
  return sqe;
}

void Ring::reserve(unsigned entries) {
  // A chain split over two submissions is two chains to the kernel: the second part
  // would start without waiting for the first (a connect before its socket exists).
  if (io_uring_sq_space_left(ring_.get()) < entries) io_uring_submit(ring_.get());
}

void Ring::track(Completion& c, io_uring_sqe* sqe) {
  io_uring_sqe_set_data(sqe, &c);
  c.prev = nullptr;
  c.next = first_;
  if (first_ != nullptr) first_->prev = &c;
  first_ = &c;
  if (c.counted && pending_++ == 0 && workStarted_) workStarted_(workContext_);
}

void Ring::untrack(Completion& c) {
  (c.prev ? c.prev->next : first_) = c.next;
  if (c.next != nullptr) c.next->prev = c.prev;
  c.prev = c.next = nullptr;
}

void Ring::receive(Completion& done, Descriptor socket, void* data, std::size_t size) {
  if (closed_) return done.destroy(&done);
  io_uring_sqe* sqe = entry();
  io_uring_prep_recv(sqe, socket.index, data, size, 0);
  onSocket(sqe, socket);
  track(done, sqe);
}

void Ring::send(Completion& done, Descriptor socket, const void* data, std::size_t size) {
  if (closed_) return done.destroy(&done);
  io_uring_sqe* sqe = entry();
  io_uring_prep_send(sqe, socket.index, data, size, MSG_WAITALL | MSG_NOSIGNAL);
  onSocket(sqe, socket);
  track(done, sqe);
}

void Ring::sendMessage(Completion& done, Descriptor socket, const msghdr* message) {
  if (closed_) return done.destroy(&done);
  io_uring_sqe* sqe = entry();
  io_uring_prep_sendmsg(sqe, socket.index, message, MSG_WAITALL | MSG_NOSIGNAL);
  onSocket(sqe, socket);
  track(done, sqe);
}

void Ring::pollReadable(Completion& done, Descriptor socket) {
  if (closed_) return done.destroy(&done);
  io_uring_sqe* sqe = entry();
  io_uring_prep_poll_add(sqe, socket.index, POLLIN | POLLRDHUP);
  onSocket(sqe, socket);
  track(done, sqe);
}

void Ring::setOption(Completion& done, Descriptor socket, int level, int name, const int* value) {
  if (closed_) return done.destroy(&done);
  io_uring_sqe* sqe = entry();
  prepareSetOption(sqe, socket, level, name, value);
  track(done, sqe);
}

void Ring::pollInternal(Completion& done, int fd) {
  if (closed_) return;
  io_uring_sqe* sqe = entry();
  io_uring_prep_poll_add(sqe, fd, POLLIN);
  done.counted = false;
  track(done, sqe);
}

void Ring::shutdown(Descriptor socket, int how) {
  if (closed_) {
    if (!socket.direct) ::shutdown(socket.index, how);
    return;
  }
  io_uring_sqe* sqe = entry();
  io_uring_prep_shutdown(sqe, socket.index, how);
  onSocket(sqe, socket);
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

void Ring::cancel(const Completion& operation) {
  if (closed_) return;
  io_uring_sqe* sqe = entry();
  io_uring_prep_cancel(sqe, const_cast<Completion*>(&operation), 0);
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

io_uring_sqe* Ring::queueCancelAll(Descriptor socket) {
  io_uring_sqe* sqe = entry();
  io_uring_prep_cancel_fd(sqe, socket.index,
                          IORING_ASYNC_CANCEL_ALL | (socket.direct ? IORING_ASYNC_CANCEL_FD_FIXED : 0));
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  return sqe;
}

void Ring::cancelAll(Descriptor socket) {
  if (!closed_) queueCancelAll(socket);
}

void Ring::cancelDial(const DialChain& chain) {
  if (closed_ || chain.index >= chains_.size() || chains_[chain.index].chain != &chain) return;
  cancelling_.emplace_back(chain.index, chain.generation);
}

void Ring::cancelChains() {
  std::erase_if(cancelling_, [this](const std::pair<std::uint32_t, std::uint32_t>& c) {
    const ChainEntry& found = chains_[c.first];
    if (found.chain == nullptr || found.generation != c.second) return true;
    if (found.chain->dialed.index >= 0) queueCancelAll(found.chain->dialed);
    return false;
  });
}

void Ring::close(Descriptor socket) {
  if (closed_) {
    if (!socket.direct) ::close(socket.index);
    return;
  }
  // Hard-linked: the close follows the cancellation whether it found anything or not.
  reserve(2);
  queueCancelAll(socket)->flags |= IOSQE_IO_HARDLINK;
  io_uring_sqe* sqe = entry();
  if (socket.direct) {
    io_uring_prep_close_direct(sqe, static_cast<unsigned>(socket.index));
    io_uring_sqe_set_data64(sqe, slotCloseTag(socket.index));
  } else {
    io_uring_prep_close(sqe, socket.index);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }
}

Descriptor Ring::dial(DialChain& chain, int family) {
  chain.failedStep = chain.firstCancelled = DialChain::kSteps;
  chain.failure = 0;
  chain.sent = 0;
  chain.reported = 0;
  chain.limit[0] = chain.connectLimitNanoseconds / 1'000'000'000;
  chain.limit[1] = chain.connectLimitNanoseconds % 1'000'000'000;
  if (closed_) {
    chain.dropped(&chain);
    return {};
  }
  std::uint32_t index;
  if (!freeChains_.empty()) {
    index = freeChains_.back();
    freeChains_.pop_back();
  } else {
    index = static_cast<std::uint32_t>(chains_.size());
    chains_.emplace_back();
  }
  ChainEntry& slot = chains_[index];
  slot.chain = &chain;
  const std::uint32_t generation = ++slot.generation;
  chain.index = index;
  chain.generation = generation;
  chain.dialed = {};
  if (pending_++ == 0 && workStarted_) workStarted_(workContext_);
  // The socket and its options complete while the chain is submitted and report back
  // only when they fail (a failed socket ends the chain, and nothing after it reports);
  // the connect, its time limit and the send always report, and the chain is over once
  // they have.
  auto step = [&](DialChain::Step s, io_uring_sqe* sqe, unsigned flags) {
    sqe->flags |= flags;
    io_uring_sqe_set_data64(sqe, chainStepTag(index, generation, s));
  };
  const bool sending = chain.firstSize > 0;
  reserve(sending ? 8 : 7);
  chain.awaited =
      (1u << DialChain::connect) | (1u << DialChain::connectLimit) | (sending ? 1u << DialChain::send : 0);

  Descriptor socket;
  if (!freeSlots_.empty()) {
    socket = {freeSlots_.back(), true};
    freeSlots_.pop_back();
    io_uring_sqe* sqe = entry();
    io_uring_prep_socket_direct(sqe, family, SOCK_STREAM, 0, static_cast<unsigned>(socket.index), 0);
    step(DialChain::socket, sqe, IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS);
  } else {
    // The table is full: a descriptor of the process, made here; its failure still
    // reaches the caller through the ring, as a completion of its own.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      chain.failedStep = DialChain::socket;
      chain.failure = -errno;
      io_uring_sqe* sqe = entry();
      io_uring_prep_nop(sqe);
      step(DialChain::socket, sqe, 0);
      return {};
    }
    socket = {fd, false};
  }
  chain.dialed = socket;
  chain.keepAliveSeconds = std::max(chain.keepAliveSeconds, 1);
  const struct {
    DialChain::Step step;
    int level;
    int name;
    const int* value;
  } options[] = {{DialChain::noDelay, IPPROTO_TCP, TCP_NODELAY, &chain.one},
                 {DialChain::keepAlive, SOL_SOCKET, SO_KEEPALIVE, &chain.one},
                 {DialChain::keepIdle, IPPROTO_TCP, TCP_KEEPIDLE, &chain.keepAliveSeconds},
                 {DialChain::keepInterval, IPPROTO_TCP, TCP_KEEPINTVL, &chain.keepAliveSeconds}};
  for (const auto& o : options) {
    io_uring_sqe* sqe = entry();
    prepareSetOption(sqe, socket, o.level, o.name, o.value);
    // Hard-linked: an option that cannot be set fails no dial, as with setsockopt(2).
    step(o.step, sqe, IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
  }
  io_uring_sqe* sqe = entry();
  io_uring_prep_connect(sqe, socket.index, reinterpret_cast<const sockaddr*>(&chain.address),
                        chain.addressLength);
  onSocket(sqe, socket);
  step(DialChain::connect, sqe, IOSQE_IO_LINK);
  sqe = entry();
  io_uring_prep_link_timeout(sqe, reinterpret_cast<__kernel_timespec*>(chain.limit), 0);
  step(DialChain::connectLimit, sqe, sending ? IOSQE_IO_LINK : 0);
  if (sending) {
    sqe = entry();
    io_uring_prep_send(sqe, socket.index, chain.first, chain.firstSize, MSG_WAITALL | MSG_NOSIGNAL);
    onSocket(sqe, socket);
    step(DialChain::send, sqe, 0);
  }
  return socket;
}

void Ring::chainStep(std::uint64_t data, int result) {
  const std::uint32_t index = static_cast<std::uint32_t>((data >> 8) & 0xffffff);
  if (index >= chains_.size() || chains_[index].chain == nullptr ||
      chains_[index].generation != static_cast<std::uint32_t>(data >> 32)) {
    return;
  }
  DialChain& chain = *chains_[index].chain;
  const auto step = static_cast<DialChain::Step>((data >> 3) & 31);
  bool over = false;
  switch (step) {
    case DialChain::socket:
      // Reported only when it failed (or could not even be made): nothing follows.
      if (chain.failedStep == DialChain::kSteps) {
        chain.failedStep = DialChain::socket;
        chain.failure = result;
      }
      over = true;
      break;
    case DialChain::connectLimit:
      // -ETIME: the time ran out (the connect then reports as cancelled); -ECANCELED:
      // the connect ended first, either way.
      if (result == -ETIME) {
        chain.failedStep = DialChain::connect;
        chain.failure = -ETIME;
      }
      break;
    case DialChain::connect:
    case DialChain::send:
      if (result == -ECANCELED) {
        chain.firstCancelled = std::min(chain.firstCancelled, step);
      } else if (result < 0 && step < chain.failedStep) {
        chain.failedStep = step;
        chain.failure = result;
      } else if (result >= 0 && step == DialChain::send) {
        chain.sent = static_cast<std::size_t>(result);
      }
      break;
    default:
      // An option that could not be set.
      break;
  }
  chain.reported |= 1u << step;
  if (!over && (chain.reported & chain.awaited) != chain.awaited) return;
  if (chain.failedStep == DialChain::kSteps && chain.firstCancelled != DialChain::kSteps) {
    chain.failedStep = chain.firstCancelled;
    chain.failure = -ECANCELED;
  }
  chains_[index].chain = nullptr;
  freeChains_.push_back(index);
  chain.finished(&chain);
  if (--pending_ == 0 && workFinished_) workFinished_(workContext_);
}

void Ring::enter(long usecWait) {
  if (closed_) return;
  if (!cancelling_.empty()) {
    cancelChains();
    // The cancellation may have gone in before the chain's step it must reach started:
    // the wait is short, so that it goes in again soon.
    if (usecWait < 0 || usecWait > 1000) usecWait = 1000;
  }
  if (usecWait == 0 || io_uring_cq_ready(ring_.get()) > 0) {
    io_uring_submit_and_get_events(ring_.get());
    return;
  }
  if (usecWait < 0) {
    io_uring_submit_and_wait(ring_.get(), 1);
    return;
  }
  __kernel_timespec wait{usecWait / 1'000'000, (usecWait % 1'000'000) * 1000};
  io_uring_cqe* cqe = nullptr;
  io_uring_submit_and_wait_timeout(ring_.get(), &cqe, 1, &wait, nullptr);
}

bool Ring::busy() const {
  if (closed_) return false;
  io_uring* ring = ring_.get();
  return io_uring_sq_ready(ring) > 0 || io_uring_cq_ready(ring) > 0 ||
         (IO_URING_READ_ONCE(*ring->sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0;
}

void Ring::reap() {
  if (closed_) return;
  io_uring* ring = ring_.get();
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(ring, head, cqe) {
    ++seen;
    const std::uint64_t data = cqe->user_data;
    if (data == kNobody || data == kClosingEverything) continue;
    const int result = cqe->res;
    const unsigned flags = cqe->flags;
    // Seen before the record runs: it may queue, and even submit, more.
    io_uring_cq_advance(ring, seen);
    seen = 0;
    if ((data & 1) != 0) {
      freeSlots_.push_back(static_cast<int>(data >> 1));
      continue;
    }
    if (isChainStep(data)) {
      chainStep(data, result);
      if (closed_) return;
      continue;
    }
    auto* c = reinterpret_cast<Completion*>(data);
    const bool counted = c->counted;
    untrack(*c);
    c->complete(c, result, flags);
    if (counted && --pending_ == 0 && workFinished_) workFinished_(workContext_);
    if (closed_) return;
  }
  if (seen > 0) io_uring_cq_advance(ring, seen);
}

}  // namespace platform::uring
