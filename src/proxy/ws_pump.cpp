#include "proxy/ws_pump.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/awaitable.hpp"
#include "platform/fault.hpp"
#include "platform/line_writer_wait.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using platform::FormatArg;
using platform::kTuple;

struct Direction {
  const char* recvFormat;
  const char* hookFailureFormat;
  const char* readFailureFormat;
  const char* writeFailureFormat;
  const char* faultFormat;
  bool dropMarked;
  metrics::Direction counted;
};

constexpr Direction kFromClient{"copyFromBackend recv: %s",
                                "error: copyFromBackend: %v",
                                "error: copyFromBackend ReadMessage: %v",
                                "error: copyFromBackend WriteMessage: %v",
                                "error: copyFromBackend fault: %v",
                                true,
                                metrics::Direction::toTarget};
constexpr Direction kToClient{"copyToBackend recv: %s",
                              "error: copyToBackend: %v",
                              "error: copyToBackend ReadMessage: %v",
                              "error: copyToBackend WriteMessage: %v",
                              "error: copyToBackend fault: %v",
                              false,
                              metrics::Direction::toClient};

// Reads one message and passes it on (or only control frames, which go no further). False once the pump is
// over: the failure that ended it is recorded and reported. The message's memory goes with this frame, so
// nothing of a large message stays behind while the pump waits for the next.
asio::awaitable<bool> relayOne(ws::MessageStream& from, ws::MessageStream& to, const WsMsgHandler& hook,
                               const Direction& direction, const RequestValues& context, PumpReports& reports,
                               Logger& log, metrics::RouteLabel route) {
  ws::ReadResult read = co_await from.readUntilIdle();
  if (read.failure) {
    log.Errorf(direction.readFailureFormat, FormatArg::error(read.failure->text()));
    reports.report(std::move(*read.failure));
    co_return false;
  }
  // Only control frames came (answered by the connection): back to waiting.
  if (read.type == 0) co_return true;
  if (direction.dropMarked && read.payload.find(kDroppedClientMarker) != std::string::npos) co_return true;
  // A long record is written by the log's own thread; the message waits for it.
  if (platform::PendingLine record = log.InfofHandedOff(direction.recvFormat, read.payload)) {
    co_await platform::waitWritten(std::move(record));
  }
  if (hook) {
    WsMsgHandlerResult replaced = hook(context, read.type, std::move(read.payload));
    if (replaced.error) {
      log.Errorf(direction.hookFailureFormat, FormatArg::error(*replaced.error));
      co_return true;
    }
    if (replaced.payload.empty()) co_return true;
    read.type = replaced.messageType;
    read.payload = std::move(replaced.payload);
  }
  // The message is not needed after this: the target's frames are masked where it lies.
  const std::size_t size = read.payload.size();
  if (auto written = co_await to.writeMessageInPlace(read.type, read.payload); !written) {
    log.Errorf(direction.writeFailureFormat, FormatArg::error(written.error().text()));
    reports.report(written.error());
    co_return false;
  }
  metrics::countMessage(route, direction.counted, size);
  co_return true;
}

// The loop of one pump. While no message comes it holds only this small frame and the
// wait on its connection: no read buffer, no frame of a read.
asio::awaitable<void> pump(ws::MessageStream& from, ws::MessageStream& to, const WsMsgHandler& hook,
                           const Direction& direction, const RequestValues& context, PumpReports& reports,
                           Logger& log, metrics::RouteLabel route) {
  for (;;) {
    co_await from.waitReadable();
    const bool more = co_await relayOne(from, to, hook, direction, context, reports, log, route);
    if (!more) co_return;
  }
}

// The completion of a pump's task: a fault becomes a record and a report, and the session
// learns that the task no longer touches it. Nothing may escape from here: it would unwind
// the event loop.
struct PumpEnd {
  const Direction* direction;
  PumpReports* reports;
  Logger* log;

  void operator()(std::exception_ptr fault) noexcept {
    if (fault) {
      std::string text = platform::faultText(fault);
      try {
        log->Errorf(direction->faultFormat, FormatArg::error(text));
      } catch (...) {
        // The record is lost; the report below still ends the session.
      }
      reports->report(platform::net::Failure{ws::Error::relayFault, {}, nullptr, std::move(text)});
    }
    reports->ended();
  }
};

}  // namespace

PumpReports::PumpReports(asio::any_io_executor executor)
    : signal_(std::move(executor), asio::steady_timer::time_point::max()) {}

void PumpReports::report(platform::net::Failure failure) noexcept {
  if (first_) return;
  first_.emplace(std::move(failure));
  signal_.cancel();
}

void PumpReports::ended() noexcept {
  ++ended_;
  signal_.cancel();
}

asio::awaitable<platform::net::Failure> PumpReports::first() {
  while (!first_) {
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(kTuple);
  }
  co_return *first_;
}

asio::awaitable<void> PumpReports::bothEnded() {
  // A cancellation completes a wait early; it is simply waited again.
  while (ended_ < 2) {
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(kTuple);
  }
}

asio::awaitable<void> switchWsProtocolCopier::copyFromBackend(const RequestValues& context,
                                                              PumpReports& reports, Logger& log) const {
  return pump(*backend, *user, wsClientMsgHandler, kFromClient, context, reports, log, route);
}

asio::awaitable<void> switchWsProtocolCopier::copyToBackend(const RequestValues& context,
                                                            PumpReports& reports, Logger& log) const {
  return pump(*user, *backend, wsServiceMsgHandler, kToClient, context, reports, log, route);
}

void startPumps(const switchWsProtocolCopier& copier, const asio::any_io_executor& executor,
                const RequestValues& context, PumpReports& reports, Logger& log) {
  asio::co_spawn(executor, copier.copyFromBackend(context, reports, log),
                 PumpEnd{&kFromClient, &reports, &log});
  asio::co_spawn(executor, copier.copyToBackend(context, reports, log), PumpEnd{&kToClient, &reports, &log});
}

}  // namespace gateway::proxy
