// Faults: exceptions that end a piece of work which has nobody above it to catch them (a
// coroutine of its own, a recovery stage). Each is turned into a text and a report.
#pragma once

#include <exception>
#include <string>

namespace platform {

// The text of a fault: what() of a standard exception, "unknown fault" for anything else,
// "std::bad_alloc" when even the text cannot be had. Never throws.
std::string faultText(std::exception_ptr fault) noexcept;

}  // namespace platform
