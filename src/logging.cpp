#include "logging.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/console.hpp"
#include "platform/json_writer.hpp"
#include "platform/time_format.hpp"

namespace gateway {
namespace {

std::string_view levelName(proxy::LogLevel level) {
  return level == proxy::LogLevel::error ? "error" : "info";
}

// Levels from most to least severe.
int severity(proxy::LogLevel level) { return level == proxy::LogLevel::error ? 0 : 1; }

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

JsonLineLogger::JsonLineLogger() : fd_(STDERR_FILENO), name_("/dev/stderr") {}

void JsonLineLogger::setOutput(int fd, std::string name) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
  name_ = std::move(name);
}

int JsonLineLogger::outputFd() const {
  std::lock_guard lock(mutex_);
  return fd_;
}

void JsonLineLogger::writeRaw(std::string_view line) const {
  int fd = outputFd();
  if (fd >= 0) (void)platform::writeFd(fd, line);
}

std::string JsonLineLogger::formatRecord(proxy::LogLevel level, std::string_view message,
                                         std::string_view time) {
  std::string record;
  record.reserve(message.size() + 64);
  record.append("{\"level\":");
  platform::json::appendEscapedString(record, levelName(level));
  record.append(",\"msg\":");
  platform::json::appendEscapedString(record, message);
  record.append(",\"time\":");
  platform::json::appendEscapedString(record, time);
  record.append("}\n");
  return record;
}

void JsonLineLogger::log(proxy::LogLevel level, std::string_view format,
                         std::span<const platform::FormatArg> args) {
  if (severity(level) > severity(threshold_)) return;
  std::string message = platform::formatText(format, args);
  std::string time = platform::rfc3339Local(std::chrono::system_clock::now());
  int failure = 0;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    std::string record = formatRecord(level, message, time);
    failure = fd_ < 0 ? EINVAL : platform::writeFd(fd_, record);
    if (failure) name = fd_ < 0 ? std::string() : name_;
  }
  if (failure) {
    std::string why = name.empty() ? errnoText(failure) : fmt::format("write {}: {}", name, errnoText(failure));
    platform::writeStderr(fmt::format("Failed to write to log, {}\n", why));
  }
}

}  // namespace gateway
