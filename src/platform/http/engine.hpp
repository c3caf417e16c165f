#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/context.hpp"

namespace platform::http {

// Sees every exchange an engine serves, from before its first stage to after its chain
// returned: begin() gets the request as it arrived and returns a value that end() gets
// back with the request, the writer and the steady-clock times at both ends. Called on
// the exchange's own thread; it must not suspend or throw.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  virtual std::uint32_t begin(const Request& request) = 0;
  virtual void end(std::uint32_t begun, const Request& request, const ResponseWriter& writer,
                   std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point stop) = 0;
};

// The chain of stages and the routes. A route is an exact path or a catch-all pattern
// "/prefix/*name" that matches every path beginning with "/prefix/". A request that no
// route matches passes every stage and is then answered 404 "404 page not found",
// unless a stage already answered it.
class Engine {
 public:
  // An engine with no stages and no notices.
  Engine() = default;
  // An engine created with the given default stages, announced by the development
  // notices of its creation.
  explicit Engine(HandlersChain defaultStages);

  void use(HandlerFunc stage);
  void use(Stage stage);
  // `handlerName` is shown in the development notice of the route.
  void handle(std::string_view method, std::string pattern, HandlerFunc handler,
              std::string_view handlerName);

  // Serves one request through the matching route's chain.
  boost::asio::awaitable<void> serve(Request& request, ResponseWriter& writer);

  // From then on every exchange is shown to `observer` (which must outlive the engine);
  // null stops that. Meant for start-up, before serving begins.
  void observe(ExchangeObserver* observer) { observer_ = observer; }

 private:
  struct Route {
    std::string method;
    std::string pattern;
    HandlersChain chain;
  };
  const Route* find(std::string_view method, std::string_view path) const;
  static void checkPlainStages(const HandlersChain& chain);
  boost::asio::awaitable<void> serveUnrouted(Request& request, ResponseWriter& writer);
  boost::asio::awaitable<void> serveNotFound(Context& ctx);

  HandlersChain stages_;
  std::vector<Route> routes_;
  ExchangeObserver* observer_ = nullptr;
};

}  // namespace platform::http
