#include "logging.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/text/json_writer.hpp"
#include "platform/text/text.hpp"
#include "platform/text/time_format.hpp"
#include "proxy/metrics.hpp"

namespace gateway {
namespace {

std::string_view levelName(proxy::LogLevel level) {
  return level == proxy::LogLevel::error ? "error" : "info";
}

// Levels from most to least severe.
int severity(proxy::LogLevel level) { return level == proxy::LogLevel::error ? 0 : 1; }

std::string errnoText(int err) { return platform::lowerFirst(std::strerror(err)); }

// The filled format goes through the JSON escaper piece by piece.
class EscapingSink final : public platform::FormatSink {
 public:
  explicit EscapingSink(std::string& out) : escaper_(out) {}
  void append(std::string_view piece) override { escaper_.append(piece); }
  void finish() { escaper_.finish(); }

 private:
  platform::json::StringEscaper escaper_;
};

// The record up to the value of "time": the level and the message need no copy in
// between. Neither the level names nor the time hold a character that JSON escapes.
void appendRecordHead(std::string& out, proxy::LogLevel level, std::string_view format,
                      std::span<const platform::FormatArg> args) {
  out += "{\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":\"";
  EscapingSink message(out);
  platform::appendFormat(message, format, args);
  message.finish();
  out += "\",\"time\":\"";
}

}  // namespace

JsonLineLogger::JsonLineLogger() {
  auto initial =
      std::make_unique<Output>(Output{&platform::standardError(), "/dev/stderr", nullptr, nullptr, nullptr});
  output_.store(initial.get(), std::memory_order_release);
  outputs_.push_back(std::move(initial));
}

int JsonLineLogger::Output::write(std::string_view text) const {
  if (!bound) return line->write(text);
  return bound->write(text, [this](std::string_view placed) { return line->write(placed); });
}

void JsonLineLogger::setOutput(int fd, std::string name, std::optional<std::uint64_t> maxBytes) {
  auto next = std::make_unique<Output>();
  if (fd == STDOUT_FILENO) {
    next->line = &platform::standardOutput();
  } else if (fd == STDERR_FILENO) {
    next->line = &platform::standardError();
  } else {
    next->owned = std::make_unique<platform::LineOutput>(fd);
    next->line = next->owned.get();
  }
  next->name = std::move(name);
  if (maxBytes && fd >= 0) next->bound = std::make_unique<platform::BoundedFile>(fd, next->name, *maxBytes);
  if (next->owned && fd >= 0 && platform::isFileOrNullDevice(fd)) {
    const Output* self = next.get();
    next->writer = std::make_unique<platform::LineWriter>(
        [self](std::string_view text) { return self->write(text); },
        [self](std::string_view text, int failure) { self->report(text, failure); });
  }
  std::lock_guard lock(outputsMutex_);
  output_.store(next.get(), std::memory_order_release);
  outputs_.push_back(std::move(next));
}

const platform::LineOutput& JsonLineLogger::output() const {
  return *output_.load(std::memory_order_acquire)->line;
}

void JsonLineLogger::writeRaw(std::string_view line) const {
  const int failure = output_.load(std::memory_order_acquire)->write(line);
  proxy::metrics::countLogLine(proxy::metrics::LogLine::access, line.size(), failure == 0);
}

void JsonLineLogger::appendRecord(std::string& out, proxy::LogLevel level, std::string_view format,
                                  std::span<const platform::FormatArg> args, std::string_view time) {
  appendRecordHead(out, level, format, args);
  // Copied unescaped, so `time` must hold nothing that JSON escapes.
  out += time;
  out += "\"}\n";
}

void JsonLineLogger::log(proxy::LogLevel level, std::string_view format,
                         std::span<const platform::FormatArg> args) {
  (void)record(level, format, args, false);
}

platform::PendingLine JsonLineLogger::logHandedOff(proxy::LogLevel level, std::string_view format,
                                                   std::span<const platform::FormatArg> args) {
  return record(level, format, args, true);
}

platform::PendingLine JsonLineLogger::record(proxy::LogLevel level, std::string_view format,
                                             std::span<const platform::FormatArg> args, bool handOff) {
  if (severity(level) > severity(threshold_)) return {};
  const Output& output = *output_.load(std::memory_order_acquire);
  platform::LineBuffer record;
  appendRecordHead(record.text(), level, format, args);
  platform::appendRfc3339Local(record.text(), std::chrono::system_clock::now());
  record.text() += "\"}\n";
  if (handOff && output.writer && record.text().size() >= kHandOffBytes) {
    // A record handed over takes the buffer along; the thread's next one starts afresh.
    return output.writer->write(record.text());
  }
  output.report(record.text(), output.line->fd() < 0 ? EINVAL : output.write(record.text()));
  return {};
}

void JsonLineLogger::Output::report(std::string_view record, int failure) const {
  proxy::metrics::countLogLine(proxy::metrics::LogLine::record, record.size(), failure == 0);
  if (failure) {
    std::string why = line->fd() < 0 || name.empty() ? errnoText(failure)
                                                     : fmt::format("write {}: {}", name, errnoText(failure));
    platform::writeStderr(fmt::format("Failed to write to log, {}\n", why));
  }
}

std::optional<std::uint64_t> logSizeBound(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k': unit = std::uint64_t{1} << 10; break;
      case 'M':
      case 'm': unit = std::uint64_t{1} << 20; break;
      case 'G':
      case 'g': unit = std::uint64_t{1} << 30; break;
      default: break;
    }
    if (unit > 1) text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value * unit;
}

}  // namespace gateway
