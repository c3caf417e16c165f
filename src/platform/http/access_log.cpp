#include "platform/http/access_log.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/http/client_ip.hpp"
#include "platform/text.hpp"
#include "platform/time_format.hpp"

namespace platform::http {
namespace {

std::string_view statusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string formatAccessLine(const AccessLogEntry& entry, bool colored) {
  auto latency = entry.latency;
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  std::string path = entry.path;
  if (!entry.rawQuery.empty()) path.append("?").append(entry.rawQuery);
  std::string line = fmt::format(
      "[GATEWAY] {} |{} {:>3} {}| {} | {} |{} {} {} {}\n",
      formatLocalTime(entry.end, "%Y/%m/%d - %H:%M:%S"), colored ? statusColor(entry.status) : "",
      entry.status, colored ? kReset : "", padLeft(formatDuration(latency), 13),
      padLeft(entry.clientIp, 15), colored ? methodColor(entry.method) : "",
      padRight(entry.method, 7), colored ? kReset : "", quote(path));
  for (std::size_t i = 0; i < entry.errors.size(); ++i) {
    line.append(fmt::format("Error #{:02}: {}\n", i + 1, entry.errors[i]));
  }
  return line;
}

HandlerFunc accessLogStage(TextOutput output, bool colored) {
  return [output = std::move(output), colored](Context& ctx) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    AccessLogEntry entry;
    entry.path = ctx.request.path;
    entry.rawQuery = ctx.request.rawQuery;
    co_await ctx.next();
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.end = std::chrono::system_clock::now();
    entry.status = ctx.writer.status();
    entry.clientIp = clientIp(ctx.request);
    entry.method = ctx.request.method;
    entry.errors = ctx.errors;
    output(formatAccessLine(entry, colored));
  };
}

bool consoleSupportsColor() {
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

}  // namespace platform::http
