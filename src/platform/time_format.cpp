#include "platform/time_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace platform {
namespace {

std::tm localTm(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* pattern) {
  // Log lines ask for the same second again and again: keep the last text per pattern.
  thread_local const char* lastPattern = nullptr;
  thread_local std::time_t lastSecond = -1;
  thread_local std::string lastText;
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (pattern == lastPattern && secs == lastSecond) return lastText;
  std::tm tm = localTm(t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  lastPattern = pattern;
  lastSecond = secs;
  lastText.assign(buf, n);
  return lastText;
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::tm tm = localTm(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    out.append(fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60));
  }
  return out;
}

}  // namespace platform
