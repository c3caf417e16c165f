#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace platform {

// The UTC fields of `secs`.
std::tm utcTime(std::time_t secs);

// Local time with strftime conventions, e.g. "%Y/%m/%d - %H:%M:%S".
std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* pattern);
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t, const char* pattern);

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC):
// 2026-12-15T13:13:36+01:00.
std::string rfc3339Local(std::chrono::system_clock::time_point t);
void appendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace platform
