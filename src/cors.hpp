#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/context.hpp"

namespace gateway {

// Marks every answer with "Access-Control-Allow-Private-Network: true", so that pages
// on public sites may call the gateway on this machine.
// The before-work of a plain stage.
platform::http::StageStep privateNetworkMiddleware(platform::http::Context& ctx);

struct CrossOriginSettings {
  bool allowAllOrigins = true;
  std::vector<std::string> allowMethods{"*"};
  std::vector<std::string> allowHeaders{"*"};
  std::vector<std::string> exposeHeaders{"*"};
  bool allowCredentials = true;
  std::chrono::seconds maxAge = std::chrono::hours(12);
};

// Adds the cross-origin headers to the answer of every cross-origin request, and
// answers cross-origin preflights itself with 204. The header sets are built once from
// the settings.
platform::http::Stage crossOriginMiddleware(const CrossOriginSettings& settings);

// True when the request carries an "Origin" that is neither absent, nor empty, nor
// "http://" or "https://" followed by the request's Host.
bool isCrossOrigin(const platform::http::Request& request);

}  // namespace gateway
