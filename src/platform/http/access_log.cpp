#include "platform/http/access_log.hpp"

#include <charconv>
#include <cstdlib>
#include <iterator>
#include <memory>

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
  std::string line;
  appendAccessLine(line, entry, colored);
  return line;
}

namespace {

// The part of a line that is known only once the exchange is over: the time, the status
// and the latency.
void appendLineHead(std::string& out, std::chrono::system_clock::time_point end, int code,
                    std::chrono::nanoseconds latency, bool colored) {
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  char number[24];
  const auto status = std::to_chars(number, number + sizeof number, code).ptr;

  out += "[GATEWAY] ";
  appendLocalTime(out, end, "%Y/%m/%d - %H:%M:%S");
  out += " |";
  if (colored) out += statusColor(code);
  out += ' ';
  appendPadLeft(out, std::string_view(number, static_cast<std::size_t>(status - number)), 3);
  out += ' ';
  if (colored) out += kReset;
  out += "| ";
  // Written in place, then moved right by the padding it needs.
  const std::size_t durationAt = out.size();
  appendDuration(out, latency);
  const std::size_t durationWidth = runeCount(std::string_view(out).substr(durationAt));
  if (durationWidth < 13) out.insert(durationAt, 13 - durationWidth, ' ');
}

// The rest: who asked what, and the errors.
void appendLineTail(std::string& out, const AccessLogEntry& entry, bool colored) {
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

}  // namespace

void appendAccessLine(std::string& out, const AccessLogEntry& entry, bool colored) {
  appendLineHead(out, entry.end, entry.status, entry.latency, colored);
  appendLineTail(out, entry, colored);
}

HandlerFunc accessLogStage(TextOutput output, bool colored) {
  // Shared with the lines of connections that outlive the chain.
  auto to = std::make_shared<const TextOutput>(std::move(output));
  return [to = std::move(to), colored](Context& ctx) -> boost::asio::awaitable<void> {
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
    // A connection taken over may live on after the chain (a WebSocket session): its line
    // is written when it ends, with the time up to then. All but the time, the status and
    // the latency is known now and kept as text, so that a long session holds little.
    if (ctx.writer.takenOver()) {
      std::string tail;
      appendLineTail(tail, entry, colored);
      auto write = [start, status = entry.status, colored, tail = std::move(tail), to]() {
        LineBuffer line;
        appendLineHead(line.text(), std::chrono::system_clock::now(), status,
                       std::chrono::steady_clock::now() - start, colored);
        line.text() += tail;
        (*to)(line.text());
      };
      if (ctx.writer.runWhenTakenOverConnectionEnds(std::move(write))) co_return;
    }
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.end = std::chrono::system_clock::now();
    // The thread's buffer is handed over before anything can suspend.
    LineBuffer line;
    appendAccessLine(line.text(), entry, colored);
    (*to)(line.text());
  };
}

bool consoleSupportsColor() {
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

}  // namespace platform::http
