#include "proxy/http_transport.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/files.hpp"
#include "platform/http/spooled_body.hpp"
#include "platform/text/printf.hpp"
#include "proxy/metrics.hpp"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;

platform::FormatArg failureArg(const platform::net::Failure& f) {
  return platform::FormatArg::error(f.text());
}

}  // namespace

std::string makeRequestId(std::int64_t unixMillis, int draw) {
  if (unixMillis < 0 || draw < 0 || draw > 999) return platform::formatText("%d%03d", unixMillis, draw);
  // The same text as the format, without filling one.
  char text[32];
  char* end = std::to_chars(text, text + 24, unixMillis).ptr;
  *end++ = static_cast<char>('0' + draw / 100);
  *end++ = static_cast<char>('0' + draw / 10 % 10);
  *end++ = static_cast<char>('0' + draw % 10);
  return std::string(text, end);
}

int drawRequestIdSuffix() {
  // One generator for the process, seeded once from the system: each draw advances a
  // shared counter by one atomic step (which orders concurrent callers without a lock)
  // and mixes it (splitmix64), so requests on different loops never wait for each other.
  static std::atomic<std::uint64_t> state{std::random_device{}() * 0x9E3779B97F4A7C15ull ^
                                          std::random_device{}()};
  std::uint64_t z = state.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<int>(z % 1000);
}

SimpleRpaHttpProxyTransport::SimpleRpaHttpProxyTransport(std::shared_ptr<http::RoundTripper> inner,
                                                         std::shared_ptr<Logger> logger, int tryTime,
                                                         std::chrono::milliseconds trySleepTime)
    : inner(std::move(inner)), logger(std::move(logger)), tryTime(tryTime), trySleepTime(trySleepTime) {}

asio::awaitable<http::RoundTripResult> SimpleRpaHttpProxyTransport::RoundTrip(
    http::OutboundRequest& request) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string id = makeRequestId(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                                       drawRequestIdSuffix());

  // The whole body, read once and sent again from its start by every attempt: in memory
  // when it is short, else in a temporary file that lives as long as the request.
  std::shared_ptr<const http::SpooledBody> kept;
  if (request.body) {
    // (A named value: GCC 12 frees some temporaries passed to a coroutine by value twice.)
    std::string directory = platform::temporaryDirectory();
    const std::uint64_t announced =
        request.contentLength > 0 ? static_cast<std::uint64_t>(request.contentLength) : 0;
    auto stored =
        co_await http::SpooledBody::read(*request.body, kBodyMemoryLimit, std::move(directory), announced);
    if (stored.failure) {
      auto state = co_await asio::this_coro::cancellation_state;
      auto failure =
          stored.failure->code == asio::error::operation_aborted ||
                  state.cancelled() != asio::cancellation_type::none
              ? platform::net::Failure{stored.failure->code, {}, nullptr, std::string(http::kCanceledText)}
              : std::move(*stored.failure);
      logger->Errorf("[req:%s]error: RoundTrip %v", id, failureArg(failure));
      co_return std::move(failure);
    }
    kept = std::move(stored.body);
  }

  std::optional<platform::net::Failure> last;
  for (int attempt = 0; attempt < tryTime; ++attempt) {
    // Each attempt reads the body from its start through a reader of its own, which the
    // request borrows for the attempt only.
    std::unique_ptr<http::Body> reader;
    if (!kept || kept->size() == 0) {
      request.body = nullptr;
      request.contentLength = 0;
    } else {
      reader = kept->reader();
      request.body = reader.get();
      request.contentLength = -1;
    }
    logger->Infof("[req:%s]http: proxying request to %v", id, request.url.toString());
    metrics::countAttempt(metrics::Protocol::http, attempt > 0);
    http::RoundTripResult result = co_await inner->RoundTrip(request);
    // The reader ends with this attempt; the request must not be left pointing at it.
    request.body = nullptr;
    if (result) {
      result->headers.remove({"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                              "Access-Control-Expose-Headers"});
      co_return result;
    }
    const auto& failure = result.error();
    metrics::countFailure(failure);
    if (!failure.osLevel()) {
      logger->Errorf("[req:%s]error: RoundTrip %v", id, failureArg(failure));
      co_return result;
    }
    logger->Errorf("[req:%s]error: SyscallError %v -- %+v -- %v", id,
                   platform::FormatArg::error(failure.syscallText()), failureArg(failure),
                   failureArg(failure));
    last = failure;
    asio::steady_timer pause(co_await asio::this_coro::executor, trySleepTime);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::move(*last);
}

}  // namespace gateway::proxy
