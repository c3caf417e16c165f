#include "cors.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/http/headers.hpp"
#include "platform/text/text.hpp"

namespace gateway {
namespace {

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

std::string trimmedLower(std::string_view s) { return platform::asciiLower(platform::trim(s, " \t\n\r")); }

// Trimmed, lower-cased, first occurrence of each kept, then put in its final form and
// joined with "," and no blank.
template <class Form>
std::string normalizedList(const std::vector<std::string>& items, Form form) {
  // With upperCase, the items " get", "GET" and "Post" are seen as "get" and "post" and give
  // "GET,POST". The search is linear, which suits short lists from settings.
  std::vector<std::string> seen;
  for (const auto& item : items) {
    auto v = trimmedLower(item);
    if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(std::move(v));
  }
  std::string out;
  for (const auto& v : seen) {
    if (!out.empty()) out.push_back(',');
    out.append(form(v));
  }
  return out;
}

std::string upperCase(const std::string& s) {
  std::string out = s;
  // Taking unsigned char matters: toupper() is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The sets live as long as the stage, which outlives every answer it marks.
void setAll(platform::http::Headers& headers, const HeaderSet& set) {
  for (const auto& [name, value] : set) headers.setView(name, value);
}

}  // namespace

platform::http::StageStep privateNetworkMiddleware(platform::http::Context& ctx) {
  ctx.writer.header().setView("Access-Control-Allow-Private-Network", "true");
  return platform::http::StageStep::next;
}

bool isCrossOrigin(const platform::http::Request& request) {
  std::string_view origin = request.headers.get("Origin");
  if (origin.empty()) return false;
  const std::string& host = request.host;
  auto sameAs = [&](std::string_view scheme) {
    return origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
           origin.substr(scheme.size()) == host;
  };
  return !sameAs("http://") && !sameAs("https://");
}

platform::http::Stage crossOriginMiddleware(const CrossOriginSettings& settings) {
  auto canonical = [](const std::string& s) { return platform::http::canonicalHeaderKey(s); };
  std::string methods = normalizedList(settings.allowMethods, upperCase);
  std::string allowHeaders = normalizedList(settings.allowHeaders, canonical);
  std::string exposeHeaders = normalizedList(settings.exposeHeaders, canonical);

  auto preflight = std::make_shared<HeaderSet>();
  auto normal = std::make_shared<HeaderSet>();
  if (settings.allowCredentials) {
    preflight->emplace_back("Access-Control-Allow-Credentials", "true");
    normal->emplace_back("Access-Control-Allow-Credentials", "true");
  }
  if (!methods.empty()) preflight->emplace_back("Access-Control-Allow-Methods", methods);
  if (!allowHeaders.empty()) preflight->emplace_back("Access-Control-Allow-Headers", allowHeaders);
  if (settings.maxAge.count() > 0) {
    preflight->emplace_back("Access-Control-Max-Age", std::to_string(settings.maxAge.count()));
  }
  if (!exposeHeaders.empty()) normal->emplace_back("Access-Control-Expose-Headers", exposeHeaders);
  if (settings.allowAllOrigins) {
    preflight->emplace_back("Access-Control-Allow-Origin", "*");
    normal->emplace_back("Access-Control-Allow-Origin", "*");
  }

  platform::http::Stage stage;
  stage.before = [preflight, normal](platform::http::Context& ctx) {
    if (!isCrossOrigin(ctx.request)) return platform::http::StageStep::next;
    if (ctx.request.method == "OPTIONS") {
      setAll(ctx.writer.header(), *preflight);
      ctx.writer.writeHeader(204);
      return platform::http::StageStep::answer;
    }
    setAll(ctx.writer.header(), *normal);
    return platform::http::StageStep::next;
  };
  return stage;
}

}  // namespace gateway
