#include "proxy/options.hpp"

namespace gateway::proxy {
namespace {

std::string_view withoutLeadingSlashes(std::string_view path) {
  auto first = path.find_first_not_of('/');
  // substr(npos) would throw, so a path of slashes alone gives an empty view here.
  return first == std::string_view::npos ? std::string_view{} : path.substr(first);
}

// A relative path that lexical cleaning leaves as it is: no empty, "." or ".." segment.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

Options NewDefault() {
  Options options;
  options.defaultRewrite = rewriteWithoutRouteKey;
  options.targetRegexpFunc = [](std::string_view path) {
    return RouteKeyResult{routeKey(path), std::nullopt};
  };
  options.logger = std::make_shared<BaseLogger>();
  return options;
}

Options applyOptions(const std::vector<OptionFunc>& optionFuncs) {
  Options options = NewDefault();
  for (const auto& apply : optionFuncs) apply(options);
  return options;
}

std::string routeKey(std::string_view path) { return std::string(routeKeyView(path)); }

std::string_view routeKeyView(std::string_view path) {
  auto rest = withoutLeadingSlashes(path);
  return rest.substr(0, rest.find('/'));
}

std::string cleanRelativePath(std::string_view path) {
  std::vector<std::string_view> kept;
  while (true) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment == "..") {
      // Only a real segment can be cancelled: a/../../b drops a, keeps the second ".." and gives
      // ../b.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(segment);
      }
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    // Must come before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (kept.empty()) return ".";
  std::string out;
  for (auto segment : kept) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

std::string pathWithoutRouteKey(std::string_view path) {
  auto rest = withoutLeadingSlashes(path);
  auto slash = rest.find('/');
  // Only empty pieces (or none) after the key: the joined path is empty.
  if (slash == std::string_view::npos || rest.find_first_not_of('/', slash) == std::string_view::npos) {
    return "/";
  }
  // Most paths need no cleaning: the rest after the key stands as it is.
  if (isClean(rest.substr(slash + 1))) return std::string(rest.substr(slash));
  std::string out(1, '/');
  out.append(cleanRelativePath(rest.substr(slash + 1)));
  return out;
}

void rewriteWithoutRouteKey(platform::http::Request& request) {
  request.path = pathWithoutRouteKey(request.path);
  // The escaped form is made afresh from the new path when the request is sent on.
  request.rawPath.clear();
  request.target = pathWithoutRouteKey(request.target);
  request.host.clear();
}

// The result points into the caller's key and is valid only while that text lives.
std::string_view trimSlashes(std::string_view key) {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return key;
}

bool isBackendKey(std::string_view key) { return key == "api" || key == "zov-server"; }

}  // namespace gateway::proxy
