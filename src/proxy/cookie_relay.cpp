#include "proxy/cookie_relay.hpp"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/url.hpp"
#include "proxy/cookie_store.hpp"
#include "proxy/metrics.hpp"

namespace gateway::proxy {

boost::asio::awaitable<void> AddCookie(std::string_view proxyUrl, platform::http::ResponseWriter& writer,
                                       platform::http::Request& request) {
  if (!addCookieTo(platform::url::parse(proxyUrl), writer, request)) co_await answerInvalidUrl(writer);
}

bool addCookieTo(const platform::url::ParsedUrl& target, platform::http::ResponseWriter& writer,
                 platform::http::Request& request) {
  if (!target) return false;
  const std::string& host = target->host;
  writer.header().set("Cookie-Domain", host);
  std::string line = cookieMap.cookieLineFor(host);
  if (!line.empty()) request.headers.add("Cookie", line);
  return true;
}

boost::asio::awaitable<void> answerInvalidUrl(platform::http::ResponseWriter& writer) {
  auto& header = writer.header();
  header.remove("Content-Length");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  writer.writeHeader(400);
  // A failed write shows when the exchange ends; the caller goes on either way.
  (void)co_await writer.write("Invalid URL\n");
}

namespace {

// Waits until the save of `ticket` is over without holding the thread: the writer's
// thread hands the rest of the request back to the loop that serves it.
boost::asio::awaitable<void> saved(std::uint64_t ticket) {
  auto initiate = [ticket](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto pending = std::make_shared<decltype(handler)>(std::move(handler));
    cookieMap.whenSaved(ticket, [executor, pending] { boost::asio::post(executor, std::move(*pending)); });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace

platform::http::Stage CookieMiddleware() {
  platform::http::Stage stage;
  stage.after = [](platform::http::Context& ctx) -> std::optional<boost::asio::awaitable<void>> {
    const auto& header = ctx.writer.header();
    if (!header.has("Set-Cookie")) return std::nullopt;
    auto setCookies = header.values("Set-Cookie");
    auto domains = header.values("Cookie-Domain");
    if (domains.empty()) return std::nullopt;
    metrics::countCookieCaptures(setCookies.size());
    // The answer leaves once the file holds its cookies, so that a process killed after
    // it finds them on disk; the loop serves other connections meanwhile.
    const std::uint64_t ticket = cookieMap.fileCookies(setCookies, domains.front());
    if (ticket == 0) return std::nullopt;
    return saved(ticket);
  };
  return stage;
}

}  // namespace gateway::proxy
