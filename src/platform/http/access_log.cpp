#include "platform/http/access_log.hpp"

#include <charconv>
#include <span>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/log/console.hpp"
#include "platform/http/client_ip.hpp"
#include "platform/text/text.hpp"
#include "platform/text/time_format.hpp"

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

// The thread's last line, while the stage that wrote it is the last to have written one.
struct LastLine {
  std::uint64_t serial = 0;
  std::string text;
};
thread_local LastLine lastLine;

// The local time of a line, made once per second per thread.
void appendLineTime(std::string& out, std::chrono::system_clock::time_point at) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(at);
  if (now != second) {
    text.clear();
    appendLocalTime(text, std::chrono::system_clock::from_time_t(now), "%Y/%m/%d - %H:%M:%S");
    second = now;
  }
  out += text;
}

// What a line shows, as views of where it is kept.
struct LineParts {
  std::chrono::system_clock::time_point end;
  std::chrono::nanoseconds latency;
  int status;
  std::string_view clientIp;
  std::string_view method;
  std::string_view path;
  std::string_view rawQuery;
  std::span<const std::string> errors;
};

// The part of a line that is known only once the exchange is over: the time, the status
// and the latency.
void appendLineHead(std::string& out, std::chrono::system_clock::time_point end, int code,
                    std::chrono::nanoseconds latency, bool colored) {
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  char number[24];
  const auto status = std::to_chars(number, number + sizeof number, code).ptr;

  out.append("[GATEWAY] ", 10);
  appendLineTime(out, end);
  out.append(" |", 2);
  if (colored) out += statusColor(code);
  out += ' ';
  appendPadLeft(out, std::string_view(number, static_cast<std::size_t>(status - number)), 3);
  out += ' ';
  if (colored) out += kReset;
  out.append("| ", 2);
  // Written in place, then moved right by the padding it needs.
  const std::size_t durationAt = out.size();
  appendDuration(out, latency);
  const std::size_t durationWidth = runeCount(std::string_view(out).substr(durationAt));
  if (durationWidth < 13) out.insert(durationAt, 13 - durationWidth, ' ');
}

// The rest: who asked what, and the errors.
void appendLineTail(std::string& out, const LineParts& entry, bool colored) {
  out.append(" | ", 3);
  appendPadLeft(out, entry.clientIp, 15);
  out.append(" |", 2);
  if (colored) out += methodColor(entry.method);
  out += ' ';
  appendPadRight(out, entry.method, 7);
  out += ' ';
  if (colored) out += kReset;
  out.append(" \"", 2);
  // The path and query are quoted as one text; "?" continues no UTF-8 sequence.
  appendQuotedInner(out, entry.path);
  if (!entry.rawQuery.empty()) {
    out += '?';
    appendQuotedInner(out, entry.rawQuery);
  }
  out.append("\"\n", 2);
  for (std::size_t i = 0; i < entry.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "Error #{:02}: {}\n", i + 1, entry.errors[i]);
  }
}

void appendLine(std::string& out, const LineParts& entry, bool colored) {
  appendLineHead(out, entry.end, entry.status, entry.latency, colored);
  appendLineTail(out, entry, colored);
}

}  // namespace

std::string formatAccessLine(const AccessLogEntry& entry, bool colored) {
  std::string line;
  appendAccessLine(line, entry, colored);
  return line;
}

void appendAccessLine(std::string& out, const AccessLogEntry& entry, bool colored) {
  appendLine(out,
             LineParts{entry.end, entry.latency, entry.status, entry.clientIp, entry.method, entry.path,
                       entry.rawQuery, entry.errors},
             colored);
}

Stage accessLogStage(TextOutput output, bool colored) {
  Stage stage;
  stage.before = [](Context& ctx) {
    Context::AccessNote& note = ctx.accessNote;
    if (!note.noted) {
      note.noted = true;
      note.start = std::chrono::steady_clock::now();
      // Later stages may rewrite the request: the line shows it as it arrived.
      note.path = ctx.request.path;
      note.rawQuery = ctx.request.rawQuery;
    }
    return StageStep::next;
  };
  // Shared with the lines of connections that outlive the chain.
  auto to = std::make_shared<const TextOutput>(std::move(output));
  stage.after = [to = std::move(to), colored](Context& ctx) -> std::optional<boost::asio::awaitable<void>> {
    Context::AccessNote& note = ctx.accessNote;
    const int status = ctx.writer.status();
    if (!colored && note.line != 0 && note.line == lastLine.serial && note.lineStatus == status &&
        note.lineErrors == ctx.errors.size()) {
      (*to)(lastLine.text);
      return std::nullopt;
    }
    if (!colored && !ctx.writer.takenOver()) {
      // The usual case: the line is made from where its parts are, for the outer stages
      // too.
      const std::string ip = clientIp(ctx.request);
      const auto latency = std::chrono::steady_clock::now() - note.start;
      thread_local std::uint64_t serials = 0;
      // A thread keeps no more room than a line buffer does.
      if (lastLine.text.capacity() > LineBuffer::kKeptCapacity) std::string().swap(lastLine.text);
      lastLine.text.clear();
      appendLine(lastLine.text,
                 LineParts{std::chrono::system_clock::now(), latency, status, ip, ctx.request.method,
                           note.path, note.rawQuery, ctx.errors},
                 false);
      (*to)(lastLine.text);
      lastLine.serial = ++serials;
      note.line = lastLine.serial;
      note.lineStatus = status;
      note.lineErrors = ctx.errors.size();
      return std::nullopt;
    }
    const std::string ip = clientIp(ctx.request);
    LineParts parts{{}, {}, status, ip, ctx.request.method, note.path, note.rawQuery, ctx.errors};
    // A connection taken over may live on after the chain (a WebSocket session): its line
    // is written when it ends, with the time up to then. All but the time, the status and
    // the latency is known now and kept as text, so that a long session holds little.
    if (ctx.writer.takenOver()) {
      std::string tail;
      appendLineTail(tail, parts, colored);
      auto write = [start = note.start, status, colored, tail = std::move(tail), to]() {
        // The thread's buffer is handed over before anything can suspend.
        LineBuffer line;
        appendLineHead(line.text(), std::chrono::system_clock::now(), status,
                       std::chrono::steady_clock::now() - start, colored);
        line.text() += tail;
        (*to)(line.text());
      };
      if (ctx.writer.runWhenTakenOverConnectionEnds(std::move(write))) return std::nullopt;
    }
    parts.latency = std::chrono::steady_clock::now() - note.start;
    parts.end = std::chrono::system_clock::now();
    LineBuffer line;
    appendLine(line.text(), parts, colored);
    (*to)(line.text());
    return std::nullopt;
  };
  return stage;
}

bool consoleSupportsColor() {
  const char* term = std::getenv("TERM");
  // An unset TERM does not rule colour out; the terminal check then decides.
  if (term && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

}  // namespace platform::http
