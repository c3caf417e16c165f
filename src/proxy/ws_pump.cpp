#include "proxy/ws_pump.hpp"

#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "platform/fault.hpp"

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

constexpr PumpDirection kFromClient{"copyFromBackend recv: %s",
                                    "error: copyFromBackend: %v",
                                    "error: copyFromBackend ReadMessage: %v",
                                    "error: copyFromBackend WriteMessage: %v",
                                    "error: copyFromBackend fault: %v",
                                    true,
                                    metrics::Direction::toTarget};
constexpr PumpDirection kToClient{"copyToBackend recv: %s",
                                  "error: copyToBackend: %v",
                                  "error: copyToBackend ReadMessage: %v",
                                  "error: copyToBackend WriteMessage: %v",
                                  "error: copyToBackend fault: %v",
                                  false,
                                  metrics::Direction::toClient};

// Messages a pump relays in one go before it lets the other work of its loop run: a
// peer that never stops sending cannot keep the loop to itself.
constexpr int kMessagesPerTurn = 64;

}  // namespace

WsRelay::WsRelay(switchWsProtocolCopier copier, const RequestValues& context, Logger& log, Owner& owner)
    : copier_(std::move(copier)),
      context_(context),
      log_(log),
      owner_(owner),
      fromClient_(*this, *copier_.backend, *copier_.user, copier_.wsClientMsgHandler, kFromClient),
      toClient_(*this, *copier_.user, *copier_.backend, copier_.wsServiceMsgHandler, kToClient) {}

void WsRelay::start() {
  fromClient_.go(Wait::readable);
  toClient_.go(Wait::readable);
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

void WsRelay::Pump::go(Wait wait) {
  switch (wait) {
    case Wait::readable: from_.whenReadable({&Pump::wake, this}); return;
    case Wait::over: relay_.pumpOver(); return;
    default: break;
  }
  // What was read past the last message must outlast the buffer the thread shares.
  from_.keepInput();
  try {
    asio::co_spawn(from_.executor(), waitFor(wait),
                   [this](std::exception_ptr thrown, Wait next) { go(thrown ? fault(thrown) : next); });
  } catch (...) {
    go(fault(std::current_exception()));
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
    const ws::MessageStream::Incoming in = from_.readNow();
    switch (in.kind) {
      case Kind::message: break;
      case Kind::idle: return Wait::readable;
      case Kind::control: return Wait::controlAnswer;
      case Kind::readWaiting: return Wait::read;
      case Kind::failed: return failed(direction_.readFailureFormat, *from_.readFailure().failure);
    }
    const std::string_view text(in.payload.data(), in.payload.size());
    if (direction_.dropMarked && text.find(kDroppedClientMarker) != std::string_view::npos) continue;
    relay_.log_.Infof(direction_.recvFormat, text);
    int type = in.type;
    std::span<char> payload = in.payload;
    std::string replaced;
    if (hook_) {
      WsMsgHandlerResult result = hook_(relay_.context_, type, std::string(text));
      if (result.error) {
        relay_.log_.Errorf(direction_.hookFailureFormat, FormatArg::error(*result.error));
        continue;
      }
      if (result.payload.empty()) continue;
      type = result.messageType;
      replaced = std::move(result.payload);
      payload = std::span<char>(replaced.data(), replaced.size());
    }
    // The message is not needed after this: the target's frames are masked where it lies.
    switch (to_.writeNow(type, payload)) {
      case ws::MessageStream::Written::done:
        metrics::countMessage(relay_.copier_.route, direction_.counted, payload.size());
        break;
      case ws::MessageStream::Written::pending: pendingSize_ = payload.size(); return Wait::write;
      case ws::MessageStream::Written::failed:
        return failed(direction_.writeFailureFormat, to_.writeFailure());
    }
  }
  return Wait::readable;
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
      from_.keepInput();
      if (wait == Wait::write) {
        const platform::net::Outcome written = co_await to_.finishWrite();
        if (!written) {
          next = failed(direction_.writeFailureFormat, written.error());
          break;
        }
        metrics::countMessage(relay_.copier_.route, direction_.counted, pendingSize_);
      } else if (wait == Wait::controlAnswer) {
        co_await from_.answerControl();
      } else {
        co_await from_.readWaiting();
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
    relay_.log_.Errorf(direction_.faultFormat, FormatArg::error(text));
  } catch (...) {
    // The record is lost; the report below still ends the session.
  }
  relay_.report(platform::net::Failure{ws::Error::relayFault, {}, nullptr, std::move(text)});
  return Wait::over;
}

}  // namespace gateway::proxy
