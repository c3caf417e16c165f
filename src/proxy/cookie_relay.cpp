#include "proxy/cookie_relay.hpp"

#include "platform/url.hpp"
#include "proxy/cookie_store.hpp"

namespace gateway::proxy {

boost::asio::awaitable<void> AddCookie(std::string_view proxyUrl,
                                       platform::http::ResponseWriter& writer,
                                       platform::http::Request& request) {
  auto parsed = platform::url::parse(proxyUrl);
  if (!parsed.url) {
    auto& header = writer.header();
    header.remove("Content-Length");
    header.set("Content-Type", "text/plain; charset=utf-8");
    header.set("X-Content-Type-Options", "nosniff");
    writer.writeHeader(400);
    // A failed write shows when the exchange ends; the caller goes on either way.
    (void)co_await writer.write("Invalid URL\n");
    co_return;
  }
  const std::string& host = parsed.url->host;
  writer.header().set("Cookie-Domain", host);
  std::string line = cookieMap.cookieLineFor(host);
  if (!line.empty()) request.headers.add("Cookie", line);
}

platform::http::HandlerFunc CookieMiddleware() {
  return [](platform::http::Context& ctx) -> boost::asio::awaitable<void> {
    co_await ctx.next();
    const auto& header = ctx.writer.header();
    auto setCookies = header.values("Set-Cookie");
    if (setCookies.empty()) co_return;
    auto domains = header.values("Cookie-Domain");
    if (domains.empty()) co_return;
    cookieMap.capture(setCookies, domains.front());
  };
}

}  // namespace gateway::proxy
