#pragma once

#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "proxy/logger.hpp"

namespace gateway {

// The process logger: one JSON record per line, {"level":...,"msg":...,"time":...},
// written whole in one unbuffered write under a lock of its own.
class JsonLineLogger final : public proxy::Logger {
 public:
  // Writes to standard error until setOutput() is called; threshold info.
  JsonLineLogger();

  // The descriptor records go to, and its name for failure notices. -1 stands for an
  // output that could not be opened: every record then fails and is reported on
  // standard error.
  void setOutput(int fd, std::string name);
  int outputFd() const;

  // Hands a whole line to the output without the lock (the access-log stage's way);
  // a failure is ignored.
  void writeRaw(std::string_view line) const;

  void log(proxy::LogLevel level, std::string_view format,
           std::span<const platform::FormatArg> args) override;

  // The record for a message at a level and a time (RFC 3339, local).
  static std::string formatRecord(proxy::LogLevel level, std::string_view message,
                                  std::string_view time);

 private:
  mutable std::mutex mutex_;
  int fd_;
  std::string name_;
  proxy::LogLevel threshold_ = proxy::LogLevel::info;
};

}  // namespace gateway
