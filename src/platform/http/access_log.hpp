#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.hpp"

namespace platform::http {

// Where a stage writes: each call hands over one whole line or report; failures are the
// output's business.
using TextOutput = std::function<void(std::string_view)>;

struct AccessLogEntry {
  std::chrono::system_clock::time_point end;
  std::chrono::nanoseconds latency{};
  int status = 200;
  std::string clientIp;
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // without "?"
  std::vector<std::string> errors;
};

// One access line:
// [GATEWAY] 2026/12/15 - 13:13:36 | 200 |      1.2345ms |       127.0.0.1 | GET      "/a?b=1"
// followed by "Error #01: ..." lines for attached errors. Colour codes only when
// `colored`.
std::string formatAccessLine(const AccessLogEntry& entry, bool colored);
// The same line appended to `out`, written there directly.
void appendAccessLine(std::string& out, const AccessLogEntry& entry, bool colored);

// The access-log stage: notes the start, runs the rest of the chain, then hands the line
// to `output` in one call (from a buffer that each thread reuses). The first such stage
// of a chain notes the start and the request as it arrived for all of them, so that
// every line of an exchange measures from there; and an outer stage that writes the
// same bytes as an inner one (no colours, same status and errors) writes the line the
// inner one made.
Stage accessLogStage(TextOutput output, bool colored);

// True when standard output is a terminal and TERM is not "dumb".
bool consoleSupportsColor();

}  // namespace platform::http
