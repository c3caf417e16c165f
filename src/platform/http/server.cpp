#include "platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/awaitable.hpp"
#include "platform/http/serving/connection.hpp"
#include "platform/http/serving/loop_state.hpp"
#include "platform/net/address.hpp"
#include "platform/net/failure.hpp"
#include "platform/net/socket_ops.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using serving::Clock;
using serving::LoopState;
using serving::Phase;
using serving::reportFault;
using serving::Shared;

// Connections closed each time accepting finds no free descriptor: one descriptor takes
// the new connection, one more the target a request of it may be forwarded to.
constexpr std::size_t kEvictPerAccept = 2;
// Connections taken from the listen queue in one go before the loop serves others.
constexpr int kAcceptBatch = 64;

}  // namespace

// ---- the server -----------------------------------------------------------------------

struct Server::State : std::enable_shared_from_this<Server::State> {
  std::vector<std::shared_ptr<LoopState>> loops;
  std::shared_ptr<const Shared> shared;
  // On the first loop, as is everything below.
  std::vector<tcp::acceptor> listeners;
  std::size_t nextLoop = 0;
  bool stopped = false;
  // Evictions asked of the loops that they have not carried out yet.
  std::atomic<int> evictionsPending{0};

  // Serves `socket` on `target`'s loop, from the thread that runs that loop.
  static void serveOn(const std::shared_ptr<LoopState>& target, tcp::socket socket, std::string peer,
                      std::shared_ptr<const Shared> shared) {
    if (target->stopped) return;
    // The client watch cancels what the connection's coroutine awaits through this.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_slot slot = cancel->slot();
    asio::co_spawn(target->ioc, serving::serveConnection(target, std::move(socket), peer, shared, cancel),
                   asio::bind_cancellation_slot(slot, [peer, cancel](std::exception_ptr fault) {
                     if (fault) reportFault("serving " + peer, fault);
                   }));
  }

  std::shared_ptr<LoopState> nextTarget() {
    std::shared_ptr<LoopState> target = loops[nextLoop];
    nextLoop = (nextLoop + 1) % loops.size();
    return target;
  }

#ifndef _WIN32
  // Hands an accepted descriptor to the next loop in turn, which serves it from then on.
  void dispatch(net::NativeSocket fd, tcp protocol, std::string peer) {
    std::shared_ptr<LoopState> target = nextTarget();
    // The descriptor is closed with the handler if its loop never runs it (stopped first).
    struct Accepted {
      net::NativeSocket fd;
      explicit Accepted(net::NativeSocket fd) : fd(fd) {}
      Accepted(Accepted&& other) noexcept : fd(std::exchange(other.fd, net::kNoSocket)) {}
      Accepted& operator=(Accepted&&) = delete;
      ~Accepted() {
        if (fd != net::kNoSocket) net::closeSocket(fd);
      }
    };
    auto serve = [target, accepted = Accepted(fd), protocol, peer = std::move(peer),
                  shared = shared]() mutable {
      if (target->stopped) return;
      tcp::socket socket(target->ioc);
      error_code ec;
      socket.assign(protocol, accepted.fd, ec);
      if (ec) return;
      accepted.fd = net::kNoSocket;
      serveOn(target, std::move(socket), std::move(peer), std::move(shared));
    };
    if (&target->ioc == &loops[0]->ioc) {
      serve();
    } else {
      asio::post(target->ioc, std::move(serve));
    }
  }
#endif

  // Makes room when the process has no descriptor left, closing only about as many
  // connections as a new one needs: a few of the oldest idle ones, taken from the loop
  // whose idle connection has waited longest, or while no loop has one idle, of the
  // oldest still in an incomplete head (a client that holds a descriptor with a byte or
  // two must not lock everyone else out until its head limit). Nothing more is asked
  // while the loops have not yet done what was asked, since the descriptors they free
  // are what the next accept waits for. Returns false when there is nothing to close.
  bool makeRoom() {
    if (evictionsPending.load(std::memory_order_acquire) > 0) return true;
    for (Phase kind : {Phase::idle, Phase::head}) {
      std::shared_ptr<LoopState> target;
      Clock::rep targetSince = LoopState::kNoneWaiting;
      for (auto& loop : loops) {
        const Clock::rep since = loop->oldestSlot(kind)->load(std::memory_order_relaxed);
        if (since < targetSince) {
          target = loop;
          targetSince = since;
        }
      }
      if (!target) continue;
      if (&target->ioc == &loops[0]->ioc) {
        target->evictOldest(kind, kEvictPerAccept);
      } else {
        evictionsPending.fetch_add(1, std::memory_order_acq_rel);
        asio::post(target->ioc, [self = shared_from_this(), target, kind] {
          target->evictOldest(kind, kEvictPerAccept);
          self->evictionsPending.fetch_sub(1, std::memory_order_acq_rel);
        });
      }
      return true;
    }
    return false;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, std::size_t index) {
    tcp::acceptor& acceptor = self->listeners[index];
    asio::steady_timer pause(acceptor.get_executor());
#ifdef _WIN32
    // Windows has no readiness wait for a listening socket: each connection is accepted
    // through the completion port, straight onto the loop that serves it, since a socket
    // cannot move to another loop's port afterwards.
    while (!self->stopped) {
      std::shared_ptr<LoopState> target = self->nextTarget();
      auto [ec, socket] = co_await acceptor.async_accept(target->ioc, kTuple);
      if (self->stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of sockets: make room and come back soon. Anything else: pause briefly.
        const bool exhausted = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space;
        pause.expires_after(exhausted ? (self->makeRoom() ? 10ms : 100ms) : 5ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const tcp::endpoint peer = socket.remote_endpoint(ignored);
      asio::post(target->ioc, [target, socket = std::move(socket), peer = net::endpointText(peer),
                               shared = self->shared]() mutable {
        serveOn(target, std::move(socket), std::move(peer), std::move(shared));
      });
    }
#else
    const tcp protocol = acceptor.local_endpoint().protocol();
    while (!self->stopped) {
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      if (self->stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      std::chrono::milliseconds wait{0};
      for (int i = 0; i < kAcceptBatch && wait == 0ms; ++i) {
        net::Accepted accepted = net::acceptOne(acceptor.native_handle());
        if (accepted.outcome == net::Accepted::none) break;
        if (accepted.outcome == net::Accepted::again) continue;
        if (accepted.outcome != net::Accepted::accepted) {
          // Out of descriptors: make room and come back soon, never spinning and never
          // giving up. Anything else: pause briefly and go on.
          wait =
              accepted.outcome == net::Accepted::outOfDescriptors ? (self->makeRoom() ? 10ms : 100ms) : 5ms;
          break;
        }
        self->dispatch(accepted.socket, protocol, std::move(accepted.peer));
      }
      if (wait > 0ms) {
        pause.expires_after(wait);
        co_await pause.async_wait(kTuple);
      }
    }
#endif
  }
};

Server::Server(asio::io_context& ioc, RequestHandler handler, ServerLimits limits)
    : Server(std::vector<asio::io_context*>{&ioc}, std::move(handler), limits) {}

Server::Server(std::vector<asio::io_context*> loops, RequestHandler handler, ServerLimits limits)
    : state_(std::make_shared<State>()) {
  for (auto* ioc : loops) state_->loops.push_back(std::make_shared<LoopState>(*ioc, limits));
  state_->shared = std::make_shared<const Shared>(Shared{std::move(handler)});
}

Server::~Server() { stop(); }

error_code Server::listen(std::int64_t port, std::string& errorText, ListenScope scope) {
  if (port < 0 || port > 65535) {
    errorText = fmt::format("listen tcp: address {}: invalid port", port);
    return make_error_code(boost::system::errc::invalid_argument);
  }
  auto describe = [&](std::string_view op, const error_code& ec) {
    errorText = fmt::format("listen tcp :{}: {}: {}", port, op, net::systemMessage(ec));
    return ec;
  };
  asio::io_context& first = state_->loops[0]->ioc;
  auto& listeners = state_->listeners;
  listeners.clear();

  // Opens, binds and listens one socket; `bindError` tells the address's own trouble
  // (not there) apart from the others.
  auto open = [&](const tcp::endpoint& endpoint, bool dualStack, const char*& failedCall) {
    tcp::acceptor acceptor(first);
    error_code ec;
    failedCall = "socket";
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(!dualStack), ec);
    if (!ec) net::claimPort(acceptor, ec);
    // Connections are taken until the queue is empty, which must not block.
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) {
      failedCall = "bind";
      acceptor.bind(endpoint, ec);
    }
    if (!ec) {
      failedCall = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return std::pair{std::optional<tcp::acceptor>(), ec};
    return std::pair{std::optional<tcp::acceptor>(std::move(acceptor)), ec};
  };

  const char* call = "socket";
  if (scope == ListenScope::everyInterface) {
    // One dual-stack socket where the system allows, else every IPv4 interface.
    auto [v6, ec] =
        open(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), true, call);
    if (!v6 && std::string_view(call) == "socket") {
      std::tie(v6, ec) =
          open(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), false, call);
    }
    if (!v6) return describe(call, ec);
    listeners.push_back(std::move(*v6));
    return {};
  }

  // Loopback only: 127.0.0.1 always, ::1 where the system has it, on the same port.
  for (int attempt = 0;; ++attempt) {
    auto [v4, ec] =
        open(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), false, call);
    if (!v4) return describe(call, ec);
    const unsigned short bound = v4->local_endpoint().port();
    auto [v6, ec6] = open(tcp::endpoint(asio::ip::address_v6::loopback(), bound), false, call);
    if (v6) {
      listeners.push_back(std::move(*v4));
      listeners.push_back(std::move(*v6));
      return {};
    }
    const bool noIpv6 = std::string_view(call) == "socket" ||
                        ec6 == boost::system::errc::address_not_available ||
                        ec6 == asio::error::address_family_not_supported;
    if (noIpv6) {
      listeners.push_back(std::move(*v4));
      return {};
    }
    // A port the system chose for IPv4 may be taken on IPv6: choose again.
    if (port == 0 && ec6 == asio::error::address_in_use && attempt < 16) continue;
    return describe(call, ec6);
  }
}

ServerStats Server::stats() const {
  ServerStats out;
  for (const auto& loop : state_->loops) {
    out.opened += loop->opened.get();
    out.closed += loop->closed.get();
    out.evictedIdle += loop->evictions[0].get();
    out.evictedInHead += loop->evictions[1].get();
    out.headTimeouts += loop->timeouts[serving::slot(Phase::head)].get();
    out.idleTimeouts += loop->timeouts[serving::slot(Phase::idle)].get();
    out.bodyTimeouts += loop->timeouts[serving::slot(Phase::body)].get();
    out.refusedFramings += loop->refusedFramings.get();
  }
  // The loops go on counting while they are read: never fewer open than none.
  out.opened = std::max(out.opened, out.closed);
  return out;
}

unsigned short Server::localPort() const {
  if (state_->listeners.empty()) return 0;
  error_code ec;
  auto ep = state_->listeners.front().local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  for (std::size_t i = 0; i < state_->listeners.size(); ++i) {
    asio::co_spawn(state_->loops[0]->ioc, State::acceptLoop(state_, i), [](std::exception_ptr fault) {
      if (fault) reportFault("accepting connections", fault);
    });
  }
}

void Server::stop() {
  state_->stopped = true;
  for (auto& listener : state_->listeners) {
    error_code ignored;
    listener.close(ignored);
  }
  for (auto& loop : state_->loops) {
    // Its next tick ends the sweeps.
    auto stopLoop = [loop] { loop->stopped = true; };
    if (&loop->ioc == &state_->loops[0]->ioc) {
      stopLoop();
    } else {
      asio::post(loop->ioc, stopLoop);
    }
  }
}

}  // namespace platform::http
