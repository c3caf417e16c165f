#include "platform/text/time_format.hpp"

#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace platform {
namespace {

// The local time of `secs` and the zone's offset east of UTC then, in seconds.
struct LocalTime {
  std::tm tm{};
  long offset = 0;
};

LocalTime localTime(std::time_t secs) {
  LocalTime out;
#ifdef _WIN32
  ::localtime_s(&out.tm, &secs);
  // Windows' struct tm has no offset: the local fields read as UTC, minus the instant.
  std::tm fields = out.tm;
  out.offset = static_cast<long>(::_mkgmtime(&fields) - secs);
#else
  ::localtime_r(&secs, &out.tm);
  out.offset = out.tm.tm_gmtoff;
#endif
  return out;
}

}  // namespace

std::tm utcTime(std::time_t secs) {
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &secs);
#else
  ::gmtime_r(&secs, &tm);
#endif
  return tm;
}

namespace {

// Log lines ask for the same second again and again, and the C library converts to local
// time under one process-wide lock: each thread keeps the text of its last second per
// form. The zone's offset only ever changes at a whole second, so the text stays right.
struct SecondCache {
  const char* pattern = nullptr;
  std::time_t second = -1;
  char text[128];
  std::size_t length = 0;

  bool holds(const char* p, std::time_t s) const { return p == pattern && s == second; }
  std::string_view view() const { return {text, length}; }
};

std::string_view rfc3339Text(std::chrono::system_clock::time_point t) {
  thread_local SecondCache cache;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (cache.second == secs) return cache.view();
  const LocalTime local = localTime(secs);
  const std::tm& tm = local.tm;
  auto end = fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                 .out;
  long offset = local.offset;
  if (offset == 0) {
    *end++ = 'Z';
  } else {
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    end = fmt::format_to_n(end, static_cast<std::size_t>(cache.text + sizeof cache.text - end),
                           "{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60)
              .out;
  }
  cache.second = secs;
  cache.length = static_cast<std::size_t>(end - cache.text);
  return cache.view();
}

std::string_view localTimeText(std::chrono::system_clock::time_point t, const char* pattern) {
  thread_local SecondCache cache;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (cache.holds(pattern, secs)) return cache.view();
  const std::tm tm = localTime(secs).tm;
  cache.length = std::strftime(cache.text, sizeof cache.text, pattern, &tm);
  cache.pattern = pattern;
  cache.second = secs;
  return cache.view();
}

}  // namespace

std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* pattern) {
  return std::string(localTimeText(t, pattern));
}

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t, const char* pattern) {
  out.append(localTimeText(t, pattern));
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) { return std::string(rfc3339Text(t)); }

void appendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t) {
  out.append(rfc3339Text(t));
}

}  // namespace platform
