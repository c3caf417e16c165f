#pragma once

#include <string_view>

namespace platform::http {

// The standard reason phrase of a status ("Not Found"), or empty text for an unknown one.
std::string_view reasonPhrase(int status);

}  // namespace platform::http
