#include "proxy/ws_pump.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "platform/fault.hpp"
#include "platform/log/line_writer_wait.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gateway::proxy {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using platform::FormatArg;

struct PumpDirection {
  const char* recvFormat;
  const char* hookFailureFormat;
  const char* readFailureFormat;
  const char* writeFailureFormat;
  const char* faultFormat;
  bool dropMarked;
  metrics::Direction counted;
};

namespace {

constexpr PumpDirection kDirections[2] = {
    {"copyFromBackend recv: %s", "error: copyFromBackend: %v", "error: copyFromBackend ReadMessage: %v",
     "error: copyFromBackend WriteMessage: %v", "error: copyFromBackend fault: %v", true,
     metrics::Direction::toTarget},
    {"copyToBackend recv: %s", "error: copyToBackend: %v", "error: copyToBackend ReadMessage: %v",
     "error: copyToBackend WriteMessage: %v", "error: copyToBackend fault: %v", false,
     metrics::Direction::toClient}};

// Messages a pump relays in one go before it lets the other work of its loop run: a
// peer that never stops sending cannot keep the loop to itself.
constexpr int kMessagesPerTurn = 64;

}  // namespace

WsRelay::WsRelay(switchWsProtocolCopier copier, const RequestValues& context, Logger& log, Owner& owner)
    : connections_{copier.backend, copier.user},
      context_(context),
      log_(log),
      owner_(owner),
      route_(copier.route) {
  if (copier.wsClientMsgHandler || copier.wsServiceMsgHandler) {
    hooks_ = std::make_unique<const std::pair<WsMsgHandler, WsMsgHandler>>(
        std::move(copier.wsClientMsgHandler), std::move(copier.wsServiceMsgHandler));
  }
}

void WsRelay::start() {
  for (Pump& pump : pumps_) pump.go(Wait::readable);
}

void WsRelay::report(const platform::net::Failure& failure) noexcept {
  if (reported_) return;
  reported_ = true;
  owner_.firstFailure(failure);
}

void WsRelay::pumpOver() noexcept {
  // The owner may destroy the relay here: nothing may touch it afterwards.
  if (++over_ == 2) owner_.over();
}

const WsMsgHandler* WsRelay::Pump::hook() const {
  const auto* hooks = relay_.hooks_.get();
  if (!hooks) return nullptr;
  const WsMsgHandler& hook = reads_ == 0 ? hooks->first : hooks->second;
  return hook ? &hook : nullptr;
}

const PumpDirection& WsRelay::Pump::direction() const { return kDirections[reads_]; }

void WsRelay::Pump::go(Wait wait) {
  switch (wait) {
    case Wait::readable: from().whenReadable({&Pump::wake, this}); return;
    case Wait::over: relay_.pumpOver(); return;
    default: break;
  }
  keep(wait);
  try {
    asio::co_spawn(from().executor(), waitFor(wait),
                   [this](std::exception_ptr thrown, Wait next) { go(thrown ? fault(thrown) : next); });
  } catch (...) {
    go(fault(std::current_exception()));
  }
}

void WsRelay::Pump::keep(Wait wait) {
  // What was read past the last message must outlast the buffer the thread shares, and
  // so must the message itself while its record is being written.
  if (wait == Wait::record) {
    from().keepMessage();
  } else {
    from().keepInput();
  }
}

void WsRelay::Pump::wake(void* context, bool ready) {
  Pump& pump = *static_cast<Pump*>(context);
  if (!ready) {
    // The loop is going away with the pump waiting: it is over without a word.
    pump.relay_.pumpOver();
    return;
  }
  Wait next;
  try {
    next = pump.advance();
  } catch (...) {
    next = pump.fault(std::current_exception());
  }
  pump.go(next);
}

WsRelay::Wait WsRelay::Pump::advance() {
  using Kind = ws::MessageStream::Incoming::Kind;
  for (int relayed = 0; relayed < kMessagesPerTurn; ++relayed) {
    const ws::MessageStream::Incoming in = from().readNow();
    switch (in.kind) {
      case Kind::message: break;
      case Kind::idle: return Wait::readable;
      case Kind::control: return Wait::controlAnswer;
      case Kind::readWaiting: return Wait::read;
      case Kind::failed: return failed(direction().readFailureFormat, *from().readFailure().failure);
    }
    const std::string_view text(in.payload.data(), in.payload.size());
    if (direction().dropMarked && text.find(kDroppedClientMarker) != std::string_view::npos) continue;
    // A long record may be written by the thread that is writing the log: the message
    // waits for it, the loop does not.
    if (platform::PendingLine record = relay_.log_.InfofHandedOff(direction().recvFormat, text)) {
      record_ = std::move(record);
      return Wait::record;
    }
    if (const std::optional<Wait> wait = relay(in.type, in.payload)) return *wait;
  }
  return Wait::readable;
}

std::optional<WsRelay::Wait> WsRelay::Pump::relay(int type, std::span<char> payload) {
  std::string replaced;
  if (const WsMsgHandler* hook = this->hook()) {
    WsMsgHandlerResult result = (*hook)(relay_.context_, type, std::string(payload.data(), payload.size()));
    if (result.error) {
      relay_.log_.Errorf(direction().hookFailureFormat, FormatArg::error(*result.error));
      return std::nullopt;
    }
    if (result.payload.empty()) return std::nullopt;
    type = result.messageType;
    replaced = std::move(result.payload);
    payload = std::span<char>(replaced.data(), replaced.size());
  }
  // The message is not needed after this: the target's frames are masked where it lies.
  switch (to().writeNow(type, payload)) {
    case ws::MessageStream::Written::done: break;
    case ws::MessageStream::Written::pending: pendingSize_ = payload.size(); return Wait::write;
    case ws::MessageStream::Written::failed:
      return failed(direction().writeFailureFormat, to().writeFailure());
  }
  metrics::countMessage(relay_.route_, direction().counted, payload.size());
  return std::nullopt;
}

asio::awaitable<WsRelay::Wait> WsRelay::Pump::waitFor(Wait wait) {
  // Destroyed with its loop while it waits, the coroutine leaves the pump over.
  struct Abandoned {
    Pump* pump;
    ~Abandoned() {
      if (pump) pump->relay_.pumpOver();
    }
  } abandoned{this};
  Wait next = Wait::over;
  try {
    for (;;) {
      keep(wait);
      if (wait == Wait::record) {
        co_await platform::waitWritten(std::move(record_));
        const ws::MessageStream::Incoming message = from().lastMessage();
        if (const std::optional<Wait> after = relay(message.type, message.payload)) {
          next = *after;
          if (next == Wait::over) break;
          wait = next;
          continue;
        }
      } else if (wait == Wait::write) {
        const platform::net::Outcome written = co_await to().finishWrite();
        if (!written) {
          next = failed(direction().writeFailureFormat, written.error());
          break;
        }
        metrics::countMessage(relay_.route_, direction().counted, pendingSize_);
      } else if (wait == Wait::controlAnswer) {
        co_await from().answerControl();
      } else {
        co_await from().readWaiting();
      }
      next = advance();
      // Waiting for readability needs no coroutine; a stream that reads only by waiting
      // keeps this one.
      if (next == Wait::readable || next == Wait::over) break;
      wait = next;
    }
  } catch (...) {
    next = fault(std::current_exception());
  }
  abandoned.pump = nullptr;
  co_return next;
}

WsRelay::Wait WsRelay::Pump::failed(const char* format, const platform::net::Failure& failure) {
  relay_.log_.Errorf(format, FormatArg::error(failure.text()));
  relay_.report(failure);
  return Wait::over;
}

WsRelay::Wait WsRelay::Pump::fault(std::exception_ptr fault) noexcept {
  std::string text = platform::faultText(fault);
  try {
    relay_.log_.Errorf(direction().faultFormat, FormatArg::error(text));
  } catch (...) {
    // The record is lost; the report below still ends the session.
  }
  relay_.report(platform::net::Failure{ws::Error::relayFault, {}, nullptr, std::move(text)});
  return Wait::over;
}

}  // namespace gateway::proxy
