#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

class Context;
class ExchangeObserver;

// One stage of the chain, or the route's handler, as a coroutine. A stage may act before
// the rest of the chain runs (`co_await ctx.next()`) and after it returns, or answer and
// call `ctx.abort()` so that the later stages do not run.
using HandlerFunc = std::function<boost::asio::awaitable<void>(Context&)>;

// What a plain stage's before-work leaves to do: run the rest of the chain, or send the
// answer it has set up at once (a write failure is attached to the exchange) and stop.
enum class StageStep { next, answer };

// A stage that works around the rest of the chain without a coroutine of its own: the
// chain calls before() ahead of the rest and after() once the rest has returned (not when
// a fault unwinds it), or, for a recovery stage, recover() with the fault that unwound
// the rest: the fault stops there, and the stages around it go on as if the rest had
// returned. Each part may be left empty. after() returns a wait only when it has to wait
// for something.
struct Stage {
  std::function<StageStep(Context&)> before;
  std::function<std::optional<boost::asio::awaitable<void>>(Context&)> after;
  std::function<void(Context&, std::exception_ptr)> recover;
};

// One link of a chain: a plain stage, or a coroutine (a stage or the route's handler).
struct ChainLink {
  ChainLink(Stage stage) : plain(std::move(stage)), isPlain(true) {}
  ChainLink(HandlerFunc handler) : coroutine(std::move(handler)) {}

  Stage plain;
  HandlerFunc coroutine;
  bool isPlain = false;
};
using HandlersChain = std::vector<ChainLink>;

// Plain stages one chain may hold; more is a mistake in setting it up.
inline constexpr std::size_t kMaxPlainStages = 32;

class Context {
 public:
  Context(Request& request, ResponseWriter& writer, const HandlersChain* handlers)
      : request(request), writer(writer), handlers_(handlers) {}

  Request& request;
  ResponseWriter& writer;
  // Errors attached by stages; the access log lists them.
  std::vector<std::string> errors;

  // Kept for the access-log stages: when the first of them saw the exchange, the
  // request's path and query as they were then (later stages may rewrite the request),
  // and the line an inner one wrote, for an outer one that writes the same bytes.
  struct AccessNote {
    bool noted = false;
    std::chrono::steady_clock::time_point start;
    std::string path;
    std::string rawQuery;
    // The serial of the thread's line that an inner stage wrote, 0 for none; with the
    // status and the count of errors it shows.
    std::uint64_t line = 0;
    int lineStatus = 0;
    std::size_t lineErrors = 0;
  } accessNote;

  // Runs the rest of the chain.
  boost::asio::awaitable<void> next() { return run(this, index_ + 1, std::nullopt); }
  // Keeps the stages after the current one from running.
  void abort() { aborted_ = true; }
  bool isAborted() const { return aborted_; }

 private:
  friend class Engine;

  // An exchange whose context the coroutine that runs its chain holds itself.
  struct Exchange {
    Request* request;
    ResponseWriter* writer;
    const HandlersChain* chain;
    ExchangeObserver* observer;
  };

  // Runs the links from `first` on: the plain stages' before-work in order up to a
  // coroutine link (which runs what follows it itself) or the end, then their after-work
  // in reverse, all in this one coroutine: of `ctx`, or of a context of its own made for
  // `exchange` (which it shows to the exchange's observer).
  static boost::asio::awaitable<void> run(Context* ctx, std::size_t first, std::optional<Exchange> exchange);

  const HandlersChain* handlers_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool aborted_ = false;
};

}  // namespace platform::http
