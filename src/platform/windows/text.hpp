// Text at the edge of the Windows API, which takes file names and the command line as
// UTF-16, and names for temporary files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `count` letters and digits that nobody can guess, for the names of temporary files.
std::string randomLetters(std::size_t count);

}  // namespace platform::windows
