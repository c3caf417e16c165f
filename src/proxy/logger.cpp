#include "proxy/logger.hpp"

#include "platform/log/console.hpp"

namespace gateway::proxy {

void BaseLogger::log(LogLevel, std::string_view format, std::span<const platform::FormatArg> args) {
  platform::LineBuffer text;
  platform::appendFormat(text.text(), format, args);
  platform::writeStdout(text.text());
}

}  // namespace gateway::proxy
