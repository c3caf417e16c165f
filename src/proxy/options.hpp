#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.hpp"
#include "proxy/config_map.hpp"
#include "proxy/logger.hpp"

namespace gateway::proxy {

// The result of a route-key function: the key, or a failure.
struct RouteKeyResult {
  std::string key;
  std::optional<std::string> error;
};

// The settings of one forwarding proxy, fixed at construction.
struct Options {
  // Empty in every record; nothing reads it.
  std::string defaultTarget;
  // Edits a request bound for a module before it is forwarded; may be empty.
  std::function<void(platform::http::Request&)> defaultRewrite;
  // Takes the route key from a decoded request path.
  std::function<RouteKeyResult(std::string_view path)> targetRegexpFunc;
  // The table this proxy routes with: one of the process-wide tables itself.
  RouteTable* targetConfigMap = nullptr;
  std::shared_ptr<Logger> logger;
};

using OptionFunc = std::function<void(Options&)>;

// A record with the defaults: the first-segment route key, the rewrite that removes the
// route key, no table and a BaseLogger.
Options NewDefault();
// NewDefault() edited by each option function in order.
Options applyOptions(const std::vector<OptionFunc>& optionFuncs);

// The first segment of a decoded path after every leading "/": /api/users/7 -> api,
// ///mod/x -> mod, / -> "". Never fails.
std::string routeKey(std::string_view path);
// The same key as a view into `path`.
std::string_view routeKeyView(std::string_view path);

// Removes the route key from the path (and from the request-target text), cleans what
// remains lexically and clears the Host value: /mod/a/../b -> /b, /mod -> /.
void rewriteWithoutRouteKey(platform::http::Request& request);

// The path without its first segment, by the rule above.
std::string pathWithoutRouteKey(std::string_view path);

// Lexical cleaning of a relative path: empty and "." segments dropped, ".." removes the
// segment before it (a leading ".." stays), "." for an empty result.
std::string cleanRelativePath(std::string_view path);

// The key with every "/" removed from both ends.
std::string_view trimSlashes(std::string_view key);

// True for the two route keys of the remote back end.
bool isBackendKey(std::string_view key);

}  // namespace gateway::proxy
