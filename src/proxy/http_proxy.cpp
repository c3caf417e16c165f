#include "proxy/http_proxy.hpp"

#include "platform/log/console.hpp"
#include "platform/url.hpp"
#include "proxy/cookie_relay.hpp"
#include "proxy/http_transport.hpp"

namespace gateway::proxy {
namespace {

namespace http = platform::http;
namespace url = platform::url;

bool endsWithSlash(std::string_view s) { return !s.empty() && s.back() == '/'; }
bool startsWithSlash(std::string_view s) { return !s.empty() && s.front() == '/'; }

// "/api/" and "/v1" give "/api/v1", as do "/api" and "v1"; two empty parts give "/".
std::string joinWithOneSlash(std::string_view a, std::string_view b) {
  if (endsWithSlash(a) && startsWithSlash(b)) return std::string(a).append(b.substr(1));
  if (!endsWithSlash(a) && !startsWithSlash(b)) return std::string(a).append("/").append(b);
  return std::string(a).append(b);
}

// The target's path first; when either side keeps an escaped form of its own, the "/"
// decision is taken on the escaped forms, which are joined alongside.
void joinPaths(const url::Url& target, url::Url& out) {
  if (target.rawPath.empty() && out.rawPath.empty()) {
    out.path = joinWithOneSlash(target.path, out.path);
    return;
  }
  // With target "/a" and a request path "/b/d" kept escaped as "/b%2Fd", the result is path
  // "/a/b/d" and rawPath "/a/b%2Fd", so the escaped slash survives the join.
  std::string targetEscaped = target.escapedPath();
  std::string outEscaped = out.escapedPath();
  bool targetSlash = endsWithSlash(targetEscaped);
  bool outSlash = startsWithSlash(outEscaped);
  if (targetSlash && outSlash) {
    // The test for an empty path matters because substr(1) throws on an empty string.
    out.path = target.path + (out.path.empty() ? std::string() : out.path.substr(1));
    out.rawPath = targetEscaped + outEscaped.substr(1);
  } else if (!targetSlash && !outSlash) {
    out.path = target.path + "/" + out.path;
    out.rawPath = targetEscaped + "/" + outEscaped;
  } else {
    out.path = target.path + out.path;
    out.rawPath = targetEscaped + outEscaped;
  }
}

std::string trimTrailingSlashes(std::string s) {
  // A lone "/" is returned as it is, since the loop below would empty it; "/a//" becomes "/a".
  if (s == "/") return s;
  while (endsWithSlash(s)) s.pop_back();
  return s;
}

}  // namespace

void rpaRewrite(Logger& logger, const http::Request& inbound, http::OutboundRequest& outbound) {
  // The router's parse of the target, else the text of the request's values.
  std::optional<url::ParsedUrl> parsedHere;
  if (!inbound.forwardTo) {
    auto found = inbound.values.find(kTargetUrlKey);
    parsedHere =
        url::parse(found == inbound.values.end() ? std::string_view{} : std::string_view(found->second));
  }
  const url::ParsedUrl& parsed = parsedHere ? *parsedHere : inbound.forwardTo->url;
  if (!parsed) {
    logger.Errorf("rpaRewrite error: 代理地址设置错误 %v",
                  platform::FormatArg::error(parsed.error().message));
    return;
  }
  const url::Url& target = *parsed;
  url::Url& out = outbound.url;
  out.scheme = target.scheme;
  out.host = target.host;
  joinPaths(target, out);
  if (target.rawQuery.empty() || out.rawQuery.empty()) {
    out.rawQuery = target.rawQuery + out.rawQuery;
  } else {
    out.rawQuery = target.rawQuery + "&" + out.rawQuery;
  }
  outbound.host.clear();
  outbound.host = target.host;
  // A kept escaped form is not trimmed: once it no longer matches the trimmed path, the
  // path goes out in the standard escaping.
  out.path = trimTrailingSlashes(out.path);
  outbound.target = trimTrailingSlashes(outbound.target);
}

SimpleRpaHttpProxy::SimpleRpaHttpProxy(Options options) : options(std::move(options)) {
  // init() reads the member options, which the initialiser list has already filled; the parameter
  // of the same name is moved from by now.
  ReverseProxy = init();
}

std::shared_ptr<SimpleRpaHttpProxy> NewSimpleRpaHttpProxy(const std::vector<OptionFunc>& optionFuncs) {
  return std::make_shared<SimpleRpaHttpProxy>(applyOptions(optionFuncs));
}

std::shared_ptr<http::RoundTripper> newInnerTransport() {
  http::HttpClientTransport::Settings settings;
  settings.dial.connectTimeout = std::chrono::seconds(200);
  settings.dial.keepAlivePeriod = std::chrono::seconds(200);
  settings.dial.tlsHandshakeTimeout = std::chrono::seconds(10);
  // HTTP/2 for "https" targets that agree to it.
  settings.dial.alpn = {"h2", "http/1.1"};
  settings.expectContinueTimeout = std::chrono::seconds(1);
  return std::make_shared<http::HttpClientTransport>(settings);
}

std::unique_ptr<http::ReverseProxy> SimpleRpaHttpProxy::init() {
  // Up to three attempts, with a pause of 500 ms after each one that fails at the operating system
  // level; another kind of failure is returned at once.
  auto transport = std::make_shared<SimpleRpaHttpProxyTransport>(newInnerTransport(), options.logger, 3,
                                                                 std::chrono::milliseconds(500));
  return std::make_unique<http::ReverseProxy>(
      [this](const http::Request& in, http::OutboundRequest& out) { rpaRewrite(*options.logger, in, out); },
      transport, [this](http::ResponseWriter& w, std::string_view error) { rpaErrorHandler(w, error); },
      platform::writeStderr);
}

boost::asio::awaitable<void> SimpleRpaHttpProxy::ServeHTTP(http::ResponseWriter& writer,
                                                           http::Request& request) {
  // Routing takes no wait: this hands over the engine's coroutine, and makes one of its
  // own only where it answers first.
  auto routed = options.targetRegexpFunc(request.path);
  if (routed.error) {
    rpaErrorHandler(writer, *routed.error);
    return answered();
  }
  std::shared_ptr<const RouteEntry> entry =
      options.targetConfigMap ? options.targetConfigMap->find(trimSlashes(routed.key)) : nullptr;
  if (!entry) {
    writer.writeHeader(404);
    return answered();
  }
  bool invalidTarget = false;
  if (isBackendKey(routed.key)) {
    invalidTarget = !addCookieTo(entry->target.url, writer, request);
  } else if (options.defaultRewrite) {
    options.defaultRewrite(request);
  }
  // The request itself carries the target, parsed, to the rewrite hook; it lives as long
  // as the request.
  request.forwardTo = std::shared_ptr<const url::ParsedText>(entry, &entry->target);
  if (invalidTarget) return answerInvalidUrlThenForward(writer, request);
  return ReverseProxy->serve(writer, request);
}

boost::asio::awaitable<void> SimpleRpaHttpProxy::answered() { co_return; }

boost::asio::awaitable<void> SimpleRpaHttpProxy::answerInvalidUrlThenForward(http::ResponseWriter& writer,
                                                                             http::Request& request) {
  co_await answerInvalidUrl(writer);
  co_await ReverseProxy->serve(writer, request);
}

void SimpleRpaHttpProxy::rpaErrorHandler(http::ResponseWriter& writer, std::string_view error) {
  options.logger->Errorf("http: proxy error: %v", platform::FormatArg::error(std::string(error)));
  writer.writeHeader(502);
}

}  // namespace gateway::proxy
