/*
 * Produces one access-log line per request, plus a line for each attached error. The stage copies
 * the path and query, runs the rest of the chain, then fills an entry from the context and passes
 * it to a closure that stamps the time, formats and outputs. That closure runs at once, or when a
 * taken-over connection ends, so it owns its data and needs nothing from the context.
 */
#include "platform/http/access_log.hpp"

#include <charconv>
#include <cstdlib>
#include <iterator>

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
  // Everything outside 200 to 499 lands here, so 101 is coloured like 503.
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
  // Names are matched exactly, so "get" or an unlisted method gets a plain reset and stays
  // uncoloured.
  return "\x1b[0m";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string formatAccessLine(const AccessLogEntry& entry, bool colored) {
  std::string line;
  appendAccessLine(line, entry, colored);
  return line;
}

void appendAccessLine(std::string& out, const AccessLogEntry& entry, bool colored) {
  auto latency = entry.latency;
  // Past a minute the fraction is dropped by truncation: 61.9 s is shown as 61 s.
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  // An int needs at most 11 characters with its sign, so the conversion cannot run out of room and
  // its error code is not looked at.
  char number[24];
  const auto status = std::to_chars(number, number + sizeof number, entry.status).ptr;

  out += "[GATEWAY] ";
  appendLocalTime(out, entry.end, "%Y/%m/%d - %H:%M:%S");
  out += " |";
  if (colored) out += statusColor(entry.status);
  out += ' ';
  appendPadLeft(out, std::string_view(number, static_cast<std::size_t>(status - number)), 3);
  out += ' ';
  if (colored) out += kReset;
  out += "| ";
  // Written in place, then moved right by the padding it needs.
  const std::size_t durationAt = out.size();
  appendDuration(out, latency);
  // Width is counted in characters, not bytes, so a multi-byte one takes one column. "1.2345ms"
  // has 8, so 5 spaces go in before it.
  const std::size_t durationWidth = runeCount(std::string_view(out).substr(durationAt));
  if (durationWidth < 13) out.insert(durationAt, 13 - durationWidth, ' ');
  out += " | ";
  appendPadLeft(out, entry.clientIp, 15);
  out += " |";
  if (colored) out += methodColor(entry.method);
  out += ' ';
  appendPadRight(out, entry.method, 7);
  out += ' ';
  if (colored) out += kReset;
  out += " \"";
  // The path and query are quoted as one text; "?" continues no UTF-8 sequence.
  appendQuotedInner(out, entry.path);
  if (!entry.rawQuery.empty()) {
    out += '?';
    appendQuotedInner(out, entry.rawQuery);
  }
  out += "\"\n";
  for (std::size_t i = 0; i < entry.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "Error #{:02}: {}\n", i + 1, entry.errors[i]);
  }
}

HandlerFunc accessLogStage(TextOutput output, bool colored) {
  return [output = std::move(output), colored](Context& ctx) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    AccessLogEntry entry;
    // Later stages may rewrite the request: the line shows it as it arrived.
    entry.path = ctx.request.path;
    entry.rawQuery = ctx.request.rawQuery;
    co_await ctx.next();
    entry.status = ctx.writer.status();
    entry.clientIp = clientIp(ctx.request);
    entry.method = ctx.request.method;
    entry.errors = ctx.errors;
    // Steady time gives the latency, so a clock adjustment cannot distort it; system time gives
    // the printed date.
    auto write = [start, entry = std::move(entry)](const TextOutput& to, bool color) mutable {
      entry.latency = std::chrono::steady_clock::now() - start;
      entry.end = std::chrono::system_clock::now();
      // The thread's buffer is handed over before anything can suspend.
      LineBuffer line;
      appendAccessLine(line.text(), entry, color);
      to(line.text());
    };
    // A connection taken over may live on after the chain (a WebSocket session): its line
    // is written when it ends, with the time up to then.
    if (ctx.writer.takenOver() && ctx.writer.runWhenTakenOverConnectionEnds(
                                      [write, output, colored]() mutable { write(output, colored); })) {
      co_return;
    }
    // Also reached when the takeover callback was not accepted. It received copies, so the closure
    // and output are still intact here.
    write(output, colored);
  };
}

bool consoleSupportsColor() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not rule colour out; the terminal check then decides.
  if (term && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

}  // namespace platform::http
