// The naming of replaceFile()'s temporary files, shared by its implementations.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

inline constexpr std::string_view kTemporaryInfix = ".tmp-";
// Replaced by six letters or digits (mkstemp()'s pattern).
inline constexpr std::string_view kTemporaryPattern = "XXXXXX";

struct SplitPath {
  std::string directory;
  std::string name;
};

inline SplitPath splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

inline bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryPattern.size() || !name.starts_with(prefix)) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace platform::detail
