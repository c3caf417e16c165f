#include "platform/http/engine.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/http/mode.hpp"

namespace platform::http {

boost::asio::awaitable<void> Context::run(Context* self, std::size_t first,
                                          std::optional<Exchange> exchange) {
  std::optional<Context> own;
  std::uint32_t begun = 0;
  std::chrono::steady_clock::time_point start;
  if (exchange) {
    if (exchange->observer) {
      begun = exchange->observer->begin(*exchange->request);
      start = std::chrono::steady_clock::now();
    }
    self = &own.emplace(*exchange->request, *exchange->writer, exchange->chain);
  }
  Context& ctx = *self;
  const HandlersChain& links = *ctx.handlers_;
  // The plain stages entered, innermost last.
  std::array<std::size_t, kMaxPlainStages> entered;
  std::size_t depth = 0;
  std::exception_ptr fault;
  std::size_t i = first;
  while (i < links.size() && !ctx.isAborted()) {
    const ChainLink& link = links[i];
    ctx.index_ = i;
    if (!link.isPlain) {
      // As with a coroutine stage that calls next(): what it ran is behind index_.
      try {
        co_await link.coroutine(ctx);
      } catch (...) {
        fault = std::current_exception();
        break;
      }
      if (ctx.isAborted()) break;
      i = ctx.index_ + 1;
      continue;
    }
    StageStep step = StageStep::next;
    if (link.plain.before) {
      try {
        step = link.plain.before(ctx);
      } catch (...) {
        fault = std::current_exception();
        break;
      }
    }
    if (step == StageStep::answer) {
      if (auto ec = co_await ctx.writer.flush()) ctx.errors.push_back(ec.message());
      ctx.abort();
      break;
    }
    entered[depth++] = i;
    ++i;
  }
  // What called this (a coroutine link's next()) goes on after the whole chain.
  if (ctx.index_ == static_cast<std::size_t>(-1) || ctx.index_ < links.size()) ctx.index_ = links.size();
  while (depth > 0) {
    const Stage& stage = links[entered[--depth]].plain;
    if (fault) {
      if (!stage.recover) continue;
      std::exception_ptr caught = std::exchange(fault, nullptr);
      try {
        stage.recover(ctx, caught);
      } catch (...) {
        fault = std::current_exception();
      }
      continue;
    }
    if (!stage.after) continue;
    try {
      if (auto wait = stage.after(ctx)) co_await std::move(*wait);
    } catch (...) {
      fault = std::current_exception();
    }
  }
  if (fault) std::rethrow_exception(fault);
  if (exchange && exchange->observer) {
    exchange->observer->end(begun, *exchange->request, *exchange->writer, start,
                            std::chrono::steady_clock::now());
  }
}

Engine::Engine(HandlersChain defaultStages) : stages_(std::move(defaultStages)) {
  checkPlainStages(stages_);
  debugPrint(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
      "attached.\n\n");
  debugPrint(
      fmt::format("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                  " - using env:\texport {}=release\n"
                  " - using code:\tplatform::http::setMode(platform::http::Mode::release)\n\n",
                  kModeEnvironmentVariable));
}

void Engine::use(HandlerFunc stage) { stages_.push_back(ChainLink(std::move(stage))); }

void Engine::use(Stage stage) {
  stages_.push_back(ChainLink(std::move(stage)));
  checkPlainStages(stages_);
}

void Engine::checkPlainStages(const HandlersChain& chain) {
  const auto plain = std::count_if(chain.begin(), chain.end(), [](const ChainLink& l) { return l.isPlain; });
  if (static_cast<std::size_t>(plain) > kMaxPlainStages)
    throw std::length_error("too many plain stages in a chain");
}

void Engine::handle(std::string_view method, std::string pattern, HandlerFunc handler,
                    std::string_view handlerName) {
  Route route{std::string(method), std::move(pattern), stages_};
  route.chain.push_back(ChainLink(std::move(handler)));
  debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", route.method, route.pattern, handlerName,
                         route.chain.size()));
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::find(std::string_view method, std::string_view path) const {
  // The earliest registered match wins, so a catch-all hides later routes under its prefix.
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
  // The usual case hands over the one coroutine that holds the exchange's context and
  // runs its chain.
  if (const Route* route = find(request.method, request.path)) {
    return Context::run(nullptr, 0, Context::Exchange{&request, &writer, &route->chain, observer_});
  }
  return serveUnrouted(request, writer);
}

boost::asio::awaitable<void> Engine::serveUnrouted(Request& request, ResponseWriter& writer) {
  ExchangeObserver* const observer = observer_;
  std::uint32_t begun = 0;
  std::chrono::steady_clock::time_point start;
  if (observer) {
    begun = observer->begin(request);
    start = std::chrono::steady_clock::now();
  }
  Context ctx(request, writer, nullptr);
  co_await serveNotFound(ctx);
  if (observer) observer->end(begun, request, writer, start, std::chrono::steady_clock::now());
}

boost::asio::awaitable<void> Engine::serveNotFound(Context& ctx) {
  static constexpr int kStatus = 404;
  // Set before the stages run, so that a changed status afterwards shows that one of them
  // answered.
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
