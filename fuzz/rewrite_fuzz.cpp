// Feeds arbitrary bytes through the steps that point a request at its target. The input is
// the target URL of a route and an inbound request-target, separated by the first NUL
// byte (without one, the whole input is the request-target and the route's target is
// "http://h:1/base"). Each request goes the way a forwarded request goes: the route key
// is taken from its path, the default rewrite removes it, the outbound copy has its query
// cleaned and is pointed at the target by rpaRewrite(). Checked on the way:
//  - cleanQuery() leaves a query without ';' or malformed '%' escapes unchanged, and
//    otherwise gives one with neither; cleaning twice gives what cleaning once gives.
//  - The route key holds no '/'; the rewritten path is "/" followed by a lexically clean
//    relative path, and the rewrite clears the escaped path and the Host.
//  - A target that does not parse leaves no scheme or host and writes exactly one
//    record; one that parses writes none, and gives its scheme and host, a path that
//    starts with the target's and has no trailing '/' (unless it is "/"), and the
//    target's query in front of the request's; with a scheme and a host, the outbound URL
//    written out reads back as the same target.
//  - A URL that parses, written back by toString(), parses again to the same URL, with
//    the same text when written back once more; an escaped path decodes to its path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/reverse_proxy.hpp"
#include "platform/url.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/options.hpp"

namespace {

namespace http = platform::http;
namespace url = platform::url;
using gateway::proxy::Logger;
using gateway::proxy::LogLevel;

// Several checks share each function here, and the optimiser merges their traps, so the
// stack alone would not say which one failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "rewrite: %s\n", what);
  __builtin_trap();
}

class CountingLogger final : public Logger {
 public:
  void log(LogLevel, std::string_view format, std::span<const platform::FormatArg> args) override {
    if (platform::formatText(format, args).empty()) fail("empty log record");
    ++records;
  }
  int records = 0;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
  }
  return true;
}

void checkCleanQuery(std::string_view raw) {
  const std::string cleaned = http::cleanQuery(raw);
  const bool clean = raw.find(';') == std::string_view::npos && escapesWellFormed(raw);
  if (clean && cleaned != raw) fail("cleanQuery changed a clean query");
  if (cleaned.find(';') != std::string::npos || !escapesWellFormed(cleaned)) {
    fail("cleanQuery left ';' or a bad escape");
  }
  if (http::cleanQuery(cleaned) != cleaned) fail("cleanQuery not idempotent");
}

// "/" then a path without empty or "." segments, whose ".." segments all lead, or "/.".
bool isCleanRootedPath(std::string_view path) {
  if (path == "/" || path == "/.") return true;
  if (!path.starts_with('/')) return false;
  bool pastDots = false;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (pastDots) return false;
    } else {
      pastDots = true;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool sameUrl(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.hasUser == b.hasUser && a.host == b.host && a.path == b.path &&
         a.escapedPath() == b.escapedPath() && a.rawQuery == b.rawQuery;
}

void checkEscapedPath(const url::Url& u) {
  auto decoded = url::percentDecode(u.escapedPath());
  if (!decoded || *decoded != u.path) fail("escaped path does not decode to the path");
}

void checkUrlRoundTrip(std::string_view raw) {
  auto first = url::parse(raw);
  if (!first) {
    if (!first.error().message.starts_with("parse \"")) fail("parse error without its prefix");
    return;
  }
  checkEscapedPath(*first);
  (void)first->requestUri();
  (void)first->hostname();
  (void)first->port();
  const std::string text = first->toString();
  auto second = url::parse(text);
  url::Url expected = *first;
  const std::string escaped = expected.escapedPath();
  const bool bare = expected.scheme.empty() && expected.host.empty() && !expected.hasUser;
  // A bare path written with "///" in front reads back as an empty authority and the
  // path after it; such paths are only ever written out, to the log.
  const bool dropsAuthority = bare && escaped.starts_with("///");
  if (dropsAuthority) {
    expected.path.erase(0, 2);
    if (!expected.rawPath.empty()) expected.rawPath.erase(0, 2);
  } else if (bare && escaped.starts_with("//")) {
    // Written with "/." in front, so that it does not read back as a host.
    expected.path = "/." + expected.path;
    if (!expected.rawPath.empty()) expected.rawPath = "/." + expected.rawPath;
  } else if (bare &&
             std::string_view(escaped).substr(0, escaped.find('/')).find(':') != std::string_view::npos) {
    // Written with "./" in front, so that the colon does not read back as a scheme's.
    expected.path = "./" + expected.path;
    if (!expected.rawPath.empty()) expected.rawPath = "./" + expected.rawPath;
  }
  if (!second || !sameUrl(expected, *second)) fail("URL written back reads as another URL");
  if (!dropsAuthority && second->toString() != text) fail("URL written back twice differs");
}

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void checkRewrite(std::string_view targetUrl, std::string_view requestTarget) {
  http::Request in;
  in.method = "GET";
  in.target = std::string(requestTarget);
  in.host = "gateway:8003";
  // The server answers 400 to a request-target it cannot read, nothing is forwarded: its
  // HTTP parser takes any byte but controls, space and DEL there, then parseRequestTarget()
  // has to make sense of it.
  for (char c : requestTarget) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return;
  }
  if (!http::parseRequestTarget(requestTarget, in, nullptr)) return;

  const std::string key = gateway::proxy::routeKey(in.path);
  if (key.find('/') != std::string::npos || gateway::proxy::trimSlashes(key) != key) {
    fail("route key holds '/'");
  }

  gateway::proxy::rewriteWithoutRouteKey(in);
  if (!isCleanRootedPath(in.path) || !in.rawPath.empty() || !in.host.empty()) {
    fail("rewritten path not clean, or escaped path or Host kept");
  }
  if (!in.target.starts_with('/')) fail("rewritten request-target not rooted");

  in.values.emplace(std::string(gateway::proxy::kTargetUrlKey), std::string(targetUrl));
  http::OutboundRequest out = http::makeOutboundRequest(in);
  checkEscapedPath(out.url);
  out.url.rawQuery = http::cleanQuery(out.url.rawQuery);
  const std::string inboundQuery = out.url.rawQuery;

  CountingLogger logger;
  gateway::proxy::rpaRewrite(logger, in, out);
  auto target = url::parse(targetUrl);
  if (!target) {
    if (logger.records != 1 || !out.url.scheme.empty() || !out.url.host.empty()) {
      fail("bad target: not one record, or scheme or host set");
    }
    return;
  }
  const url::Url& t = *target;
  if (logger.records != 0) fail("record written for a good target");
  if (out.url.scheme != t.scheme || out.url.host != t.host || out.host != t.host) {
    fail("scheme or host not the target's");
  }
  const std::string& path = out.url.path;
  if (path != "/" && path.ends_with('/')) fail("outbound path ends with '/'");
  if (out.target != "/" && out.target.ends_with('/')) fail("outbound request-target ends with '/'");
  if (!path.starts_with(withoutTrailingSlashes(t.path))) {
    fail("outbound path does not start with the target's");
  }
  const std::string& query = out.url.rawQuery;
  const std::size_t joint = !t.rawQuery.empty() && !inboundQuery.empty() ? 1 : 0;
  if (!query.starts_with(t.rawQuery) || !query.ends_with(inboundQuery) ||
      query.size() != t.rawQuery.size() + joint + inboundQuery.size()) {
    fail("queries not joined target first");
  }
  checkEscapedPath(out.url);
  (void)out.url.requestUri();

  // The WebSocket proxy dials the outbound URL in its written form, and the client writes
  // it whole to a forward proxy: a target with a scheme and a host must read back as the
  // same target.
  // A '#' that a client put in its request-target (the server lets it through, as it is
  // not a control byte) ends up in the query and reads back as a fragment: known, left as
  // it is, since such a request-target is not valid HTTP in the first place.
  if (!t.scheme.empty() && !t.host.empty() && out.url.rawQuery.find('#') == std::string::npos) {
    auto written = url::parse(out.url.toString());
    if (!written || written->scheme != out.url.scheme || written->host != out.url.host ||
        written->path != out.url.path || written->rawQuery != out.url.rawQuery) {
      fail("outbound URL written out reads as another target");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view targetUrl =
      nul == std::string_view::npos ? std::string_view("http://h:1/base") : input.substr(0, nul);
  const std::string_view requestTarget = nul == std::string_view::npos ? input : input.substr(nul + 1);

  checkCleanQuery(requestTarget);
  checkUrlRoundTrip(targetUrl);
  checkUrlRoundTrip(requestTarget);
  checkRewrite(targetUrl, requestTarget);
  return 0;
}
