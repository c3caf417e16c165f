// One io_uring per event loop (Linux only), made and used by the loop's own thread.
//
// Operations are queued here and go into the kernel together when the loop next waits
// (RingReactor, one io_uring_enter per pass of the loop); their completions come back
// to Completion records on the same thread. The ring is made with SINGLE_ISSUER and
// DEFER_TASKRUN, so the kernel does a completion's work only when the loop asks for
// completions, and with a table of direct descriptors for sockets that only the ring
// uses (the upstream sockets that LoopSocket dials).
//
// Callers are LoopSocket and the loop itself; nothing else queues operations.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct io_uring;
struct io_uring_sqe;
struct msghdr;

namespace platform::uring {

// The record of one operation in the kernel. `complete` runs on the loop's thread with
// the completion's result (bytes, or -errno) and flags; `destroy` drops the record
// without completing it, when the ring closes with the operation still in the kernel.
struct Completion {
  using CompleteFn = void (*)(Completion*, int result, unsigned flags);
  using DestroyFn = void (*)(Completion*);

  Completion(CompleteFn complete, DestroyFn destroy) : complete(complete), destroy(destroy) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  CompleteFn complete;
  DestroyFn destroy;
  // Whether the record keeps its loop running (the loop's own polls do not).
  bool counted = true;
  // The ring's list of records whose operations are in the kernel.
  Completion* prev = nullptr;
  Completion* next = nullptr;
};

// A socket as the ring names it: a descriptor of the process, or a slot of the ring's
// table of direct descriptors (which nothing but the ring can use).
struct Descriptor {
  int index = -1;
  bool direct = false;
};

// What a dial chain is told to do, and where it keeps what the kernel reads while the
// chain runs (the address, the options' values, the time limit), so all of it lives as
// long as the chain.
struct DialChain {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  int keepAliveSeconds = 1;
  std::int64_t connectLimitNanoseconds = 0;
  const void* first = nullptr;
  std::size_t firstSize = 0;

  // Runs once the chain is over, with `context` the caller's.
  void* context = nullptr;
  void (*finished)(DialChain*) = nullptr;
  // Runs instead when the ring closes with the chain still in the kernel.
  void (*dropped)(DialChain*) = nullptr;

  // Steps of the chain, in order.
  enum Step { socket, noDelay, keepAlive, keepIdle, keepInterval, connect, connectLimit, send, kSteps };
  // The outcome: the first step that failed (not one cancelled because an earlier one
  // failed) and how (-errno, -ETIME when the connect's time ran out, -ECANCELED when the
  // chain was cancelled); kSteps and 0 when every step succeeded.
  Step failedStep = kSteps;
  int failure = 0;
  // Bytes of `first` the send took.
  std::size_t sent = 0;

  // Kept by the ring while the chain runs: what the kernel reads, and which of the
  // steps that always report back have.
  int one = 1;
  std::int64_t limit[2] = {0, 0};  // __kernel_timespec
  unsigned reported = 0;
  unsigned awaited = 0;
  Step firstCancelled = kSteps;
  Descriptor dialed;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
};

class Ring {
 public:
  // Opens a ring for the calling thread, which alone may use it from then on. Nothing,
  // and the kernel's refusal in `why`, when it cannot be had.
  static std::unique_ptr<Ring> open(std::string& why);
  // The index of the first of `opcodes` that the kernel cannot run on this ring,
  // `opcodes.size()` when it runs them all, nothing when it does not say.
  std::optional<std::size_t> firstUnsupported(std::span<const int> opcodes) const;
  // Closes the kernel's ring: everything still in it is cancelled and waited for (so
  // that the kernel writes into no buffer after this), and the records of those
  // operations are dropped without completing. On the ring's thread. The object stays
  // usable as a closed ring (operations on descriptors are then plain system calls).
  void close();
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool closed() const { return closed_; }
  int descriptor() const;

  // ---- operations; each goes into the kernel with the next enter()
  void receive(Completion& done, Descriptor socket, void* data, std::size_t size);
  // Sends with MSG_WAITALL: the kernel goes on with a short send itself.
  void send(Completion& done, Descriptor socket, const void* data, std::size_t size);
  void sendMessage(Completion& done, Descriptor socket, const msghdr* message);
  void pollReadable(Completion& done, Descriptor socket);
  // Sets an int-valued socket option through URING_CMD; `value` must live until done.
  void setOption(Completion& done, Descriptor socket, int level, int name, const int* value);
  // Polls a descriptor of the process for the loop itself; not counted as work.
  void pollInternal(Completion& done, int fd);
  // Ends a direction (SHUT_WR, SHUT_RD, SHUT_RDWR); nothing reports back.
  void shutdown(Descriptor socket, int how);
  // Asks the kernel to cancel one operation; it completes with -ECANCELED unless it
  // completes first.
  void cancel(const Completion& operation);
  // Cancels every operation on the socket.
  void cancelAll(Descriptor socket);
  // Cancels a dial chain. Its steps start one after the other as the kernel gets to
  // them, and a cancellation reaches only a step in progress, so the cancellation goes
  // in again with every enter until the chain is over.
  void cancelDial(const DialChain& chain);
  // Cancels every operation on the socket, then closes it; a direct slot is free again
  // once the kernel has closed it.
  void close(Descriptor socket);
  // SOCKET (into a direct slot when one is free) -> the four options (TCP_NODELAY,
  // SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL) -> CONNECT with a linked time limit ->
  // SEND of `first` (when not empty), linked so that each starts when the one before
  // succeeded. Returns the socket (whose options and connection may still fail).
  Descriptor dial(DialChain& chain, int family);

  // ---- the loop
  // Submits what is queued; waits for a completion when `usecWait` is not 0 (-1: as
  // long as it takes) and none is there yet.
  void enter(long usecWait);
  // Whether enter(0) would find anything to do: queued operations, completions, or
  // work the kernel holds for this thread.
  bool busy() const;
  // Runs the records of every completion there is.
  void reap();

  // Operations whose completions are still to come (the loop's own excepted).
  std::size_t pending() const { return pending_; }
  void setWorkHooks(void (*started)(void*), void (*finished)(void*), void* context);

 private:
  Ring() = default;
  io_uring_sqe* entry();
  // Room for `entries` more, so that a chain goes into the kernel in one submission.
  void reserve(unsigned entries);
  void track(Completion& c, io_uring_sqe* sqe);
  void untrack(Completion& c);
  io_uring_sqe* queueCancelAll(Descriptor socket);

  std::unique_ptr<io_uring> ring_;
  // Until the kernel's ring is there, and from close() on.
  bool closed_ = true;
  Completion* first_ = nullptr;
  std::size_t pending_ = 0;
  std::vector<int> freeSlots_;
  // Dial chains in the kernel, by the index their completions carry with a generation,
  // so that a completion the chain no longer waits for finds nothing.
  struct ChainEntry {
    DialChain* chain = nullptr;
    std::uint32_t generation = 0;
  };
  std::vector<ChainEntry> chains_;
  std::vector<std::uint32_t> freeChains_;
  // Chains being cancelled (index and generation), until they are over.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cancelling_;
  void cancelChains();
  void chainStep(std::uint64_t data, int result);
  void (*workStarted_)(void*) = nullptr;
  void (*workFinished_)(void*) = nullptr;
  void* workContext_ = nullptr;
};

}  // namespace platform::uring
