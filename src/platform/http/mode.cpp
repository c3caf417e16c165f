#include "platform/http/mode.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/log/console.hpp"

namespace platform::http {
namespace {

// Matching is exact and case-sensitive: an unset variable, an empty one and "Release" all give
// debug.
Mode modeFromEnvironment() {
  const char* v = std::getenv(std::string(kModeEnvironmentVariable).c_str());
  std::string_view value = v ? v : "";
  if (value == "release") return Mode::release;
  if (value == "test") return Mode::test;
  return Mode::debug;
}

// A function-local static is initialised once even when threads race, so a setMode() before any
// read still overrides the environment.
std::atomic<Mode>& modeSlot() {
  static std::atomic<Mode> slot{modeFromEnvironment()};
  return slot;
}

std::string tagged(std::string_view text) {
  std::string line;
  line.reserve(kDebugTag.size() + text.size() + 1);
  line.append(kDebugTag).append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

// Relaxed order is enough because the mode publishes no other data.
Mode mode() { return modeSlot().load(std::memory_order_relaxed); }
void setMode(Mode m) { modeSlot().store(m, std::memory_order_relaxed); }
bool isDebugMode() { return mode() == Mode::debug; }

void debugPrint(std::string_view text) {
  if (isDebugMode()) writeStdout(tagged(text));
}

void debugPrintError(std::string_view text) {
  if (isDebugMode()) writeStderr(tagged(text));
}

}  // namespace platform::http
