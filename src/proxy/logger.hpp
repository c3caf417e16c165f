#pragma once

#include <span>
#include <string_view>

#include "platform/log/line_writer.hpp"
#include "platform/text/printf.hpp"

namespace gateway::proxy {

enum class LogLevel { error, info };

// How the forwarding code writes its records without knowing where they go. The message
// of a record is the format filled with the values, exactly: nothing trimmed or added.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    emit(LogLevel::error, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    emit(LogLevel::info, format, args...);
  }

  // Infof() for a caller that can wait for its record without holding up its thread: a
  // long record may be handed over to another thread that is writing the log, and is then
  // in the log once the result says so (co_await platform::waitWritten(...)); before that
  // the caller must not act on what the record tells. Empty when it was written at once.
  template <class... A>
  platform::PendingLine InfofHandedOff(std::string_view format, const A&... args) {
    const platform::FormatArg list[] = {platform::FormatArg(args)...};
    return logHandedOff(LogLevel::info, format, list);
  }

  virtual void log(LogLevel level, std::string_view format, std::span<const platform::FormatArg> args) = 0;
  // log(), or a record handed over (see InfofHandedOff()).
  virtual platform::PendingLine logHandedOff(LogLevel level, std::string_view format,
                                             std::span<const platform::FormatArg> args) {
    log(level, format, args);
    return {};
  }

 private:
  template <class... A>
  void emit(LogLevel level, std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      log(level, format, {});
    } else {
      const platform::FormatArg list[] = {platform::FormatArg(args)...};
      log(level, format, list);
    }
  }
};

// The default logger of a new Options record: the filled format on standard output in
// one write, with nothing added.
class BaseLogger final : public Logger {
 public:
  void log(LogLevel level, std::string_view format, std::span<const platform::FormatArg> args) override;
};

}  // namespace gateway::proxy
