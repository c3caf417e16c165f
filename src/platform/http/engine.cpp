#include "platform/http/engine.hpp"

#include <fmt/format.h>

#include "platform/http/mode.hpp"

namespace platform::http {

boost::asio::awaitable<void> Context::next() {
  ++index_;
  while (index_ < handlers_->size()) {
    co_await (*handlers_)[index_](*this);
    ++index_;
  }
}

Engine::Engine(HandlersChain defaultStages) : stages_(std::move(defaultStages)) {
  debugPrint(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  debugPrint(
      fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                  " - using env:\texport {}=release\n"
                  " - using code:\tplatform::http::setMode(platform::http::Mode::release)\n\n",
                  kModeEnvironmentVariable));
}

void Engine::use(HandlerFunc stage) { stages_.push_back(std::move(stage)); }

void Engine::handle(std::string_view method, std::string pattern, HandlerFunc handler,
                    std::string_view handlerName) {
  Route route{std::string(method), std::move(pattern), stages_};
  route.chain.push_back(std::move(handler));
  debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", route.method, route.pattern, handlerName,
                         route.chain.size()));
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::find(std::string_view method, std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    std::string_view pattern = route.pattern;
    auto star = pattern.find("/*");
    if (star == std::string_view::npos) {
      if (pattern == path) return &route;
    } else if (path.substr(0, star + 1) == pattern.substr(0, star + 1)) {
      return &route;
    }
  }
  return nullptr;
}

boost::asio::awaitable<void> Engine::serve(Request& request, ResponseWriter& writer) {
  ExchangeObserver* const observer = observer_;
  std::uint32_t begun = 0;
  std::chrono::steady_clock::time_point start;
  if (observer) {
    begun = observer->begin(request);
    start = std::chrono::steady_clock::now();
  }
  Context ctx(request, writer, nullptr);
  if (const Route* route = find(request.method, request.path)) {
    ctx.handlers_ = &route->chain;
    co_await ctx.next();
  } else {
    co_await serveNotFound(ctx);
  }
  if (observer) observer->end(begun, request, writer, start, std::chrono::steady_clock::now());
}

boost::asio::awaitable<void> Engine::serveNotFound(Context& ctx) {
  static constexpr int kStatus = 404;
  ctx.writer.writeHeader(kStatus);
  ctx.handlers_ = &stages_;
  co_await ctx.next();
  if (ctx.writer.written() || ctx.writer.status() != kStatus) co_return;
  ctx.writer.header().set("Content-Type", "text/plain");
  if (auto ec = co_await ctx.writer.write("404 page not found")) {
    ctx.errors.push_back(ec.message());
  }
}

}  // namespace platform::http
