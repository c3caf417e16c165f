#include "proxy/logger.hpp"

#include "platform/console.hpp"

namespace gateway::proxy {

void BaseLogger::log(LogLevel, std::string_view format, std::span<const platform::FormatArg> args) {
  platform::writeStdout(platform::formatText(format, args));
}

}  // namespace gateway::proxy
