#pragma once

#include <string_view>

namespace platform::http {

// The server's mode. In debug mode (the default) it writes development notices to
// standard output; GATEWAY_MODE=release or GATEWAY_MODE=test silences them.
enum class Mode { debug, release, test };

inline constexpr std::string_view kModeEnvironmentVariable = "GATEWAY_MODE";
inline constexpr std::string_view kDebugTag = "[gateway-debug] ";

// Read once from the environment, on first use.
Mode mode();
void setMode(Mode m);
bool isDebugMode();

// Writes a development notice (tag + text, line feed added when missing) to standard
// output, in debug mode only.
void debugPrint(std::string_view text);
// The same on standard error, for the failed-listen notice.
void debugPrintError(std::string_view text);

}  // namespace platform::http
