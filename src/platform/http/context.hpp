#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

class Context;

// One stage of the chain, or the route's handler. A stage may act before the rest of
// the chain runs (`co_await ctx.next()`) and after it returns, or answer and call
// `ctx.abort()` so that the later stages do not run.
using HandlerFunc = std::function<boost::asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

class Context {
 public:
  Context(Request& request, ResponseWriter& writer, const HandlersChain* handlers)
      : request(request), writer(writer), handlers_(handlers) {}

  Request& request;
  ResponseWriter& writer;
  // Errors attached by stages; the access log lists them.
  std::vector<std::string> errors;

  // Runs the rest of the chain.
  boost::asio::awaitable<void> next();
  // Keeps the stages after the current one from running.
  void abort() { index_ = kAborted; }
  bool isAborted() const { return index_ >= kAborted; }

 private:
  friend class Engine;
  static constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

  const HandlersChain* handlers_;
  std::size_t index_ = static_cast<std::size_t>(-1);
};

}  // namespace platform::http
