#include "proxy/ws_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
using platform::FormatArg;

struct Direction {
  const char* recvFormat;
  const char* hookFailureFormat;
  const char* readFailureFormat;
  const char* writeFailureFormat;
  bool dropMarked;
};

constexpr Direction kFromClient{"copyFromBackend recv: %s", "error: copyFromBackend: %v",
                                "error: copyFromBackend ReadMessage: %v",
                                "error: copyFromBackend WriteMessage: %v", true};
constexpr Direction kToClient{"copyToBackend recv: %s", "error: copyToBackend: %v",
                              "error: copyToBackend ReadMessage: %v", "error: copyToBackend WriteMessage: %v",
                              false};

asio::awaitable<void> pump(platform::websocket::Connection& from, platform::websocket::Connection& to,
                           const WsMsgHandler& hook, const Direction& direction,
                           const RequestValues& context, PumpReports& errc, Logger& log) {
  for (;;) {
    auto read = co_await from.readMessage();
    if (read.failure) {
      log.Errorf(direction.readFailureFormat, FormatArg::error(read.failure->message));
      errc.report(std::move(*read.failure));
      co_return;
    }
    if (direction.dropMarked && read.payload.find(kDroppedClientMarker) != std::string::npos) continue;
    log.Infof(direction.recvFormat, read.payload);
    int type = read.type;
    std::string payload = std::move(read.payload);
    if (hook) {
      WsMsgHandlerResult replaced = hook(context, type, std::move(payload));
      if (replaced.error) {
        log.Errorf(direction.hookFailureFormat, FormatArg::error(*replaced.error));
        continue;
      }
      if (replaced.payload.empty()) continue;
      type = replaced.messageType;
      payload = std::move(replaced.payload);
    }
    if (auto failure = co_await to.writeMessage(type, payload)) {
      log.Errorf(direction.writeFailureFormat, FormatArg::error(failure->message));
      errc.report(std::move(*failure));
      co_return;
    }
  }
}

}  // namespace

PumpReports::PumpReports(asio::any_io_executor executor)
    : signal_(std::move(executor), asio::steady_timer::time_point::max()) {}

void PumpReports::report(platform::net::Failure failure) {
  reports_.push_back(std::move(failure));
  signal_.cancel();
}

asio::awaitable<platform::net::Failure> PumpReports::next() {
  while (taken_ >= reports_.size()) {
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return reports_[taken_++];
}

asio::awaitable<void> switchWsProtocolCopier::copyFromBackend(const RequestValues& context, PumpReports& errc,
                                                              Logger& log) const {
  co_await pump(*backend, *user, wsClientMsgHandler, kFromClient, context, errc, log);
}

asio::awaitable<void> switchWsProtocolCopier::copyToBackend(const RequestValues& context, PumpReports& errc,
                                                            Logger& log) const {
  co_await pump(*user, *backend, wsServiceMsgHandler, kToClient, context, errc, log);
}

}  // namespace gateway::proxy
