#include "platform/file_replace.hpp"

#include <windows.h>

#include "platform/file_replace_detail.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/text.hpp"

namespace platform {
namespace {

using windows::widen;

bool writeAll(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), piece, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

// The fallback for a directory that takes no new file: overwrites `path` where it stands,
// which a crash during the write can leave damaged.
FileReplaced writeInPlace(const std::string& path, std::string_view text) {
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileReplaced::failed;
  const bool ok = windows::narrowToOwner(file) && writeAll(file, text) && ::SetEndOfFile(file);
  ::CloseHandle(file);
  return ok ? FileReplaced::inPlace : FileReplaced::failed;
}

}  // namespace

FileReplaced replaceFile(const std::string& path, std::string_view text) {
  // Neither a new file nor the old one rewritten may be left open to others.
  SECURITY_ATTRIBUTES* ownerOnly = windows::ownerOnlyAttributes();
  if (ownerOnly == nullptr) return FileReplaced::failed;
  // The temporary file is opened for nobody else while it is written, so that another
  // instance starting in this directory does not take it for a leftover. A second try
  // only when it went from under us in the moment between its close and the rename.
  for (int attempt = 0, clashes = 0;;) {
    const std::string temporary = path + std::string(detail::kTemporaryInfix) +
                                  windows::randomLetters(detail::kTemporaryPattern.size());
    const std::wstring wideTemporary = widen(temporary);
    HANDLE file = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, ownerOnly, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS && ++clashes < 16) continue;
      return writeInPlace(path, text);
    }
    const bool ok = writeAll(file, text);
    ::CloseHandle(file);
    // Renaming onto an existing name needs the replace flag on Windows; write-through
    // returns once the new name is on the disk.
    const bool renamed = ok && ::MoveFileExW(wideTemporary.c_str(), widen(path).c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const bool vanished = ok && !renamed && ::GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!renamed) ::DeleteFileW(wideTemporary.c_str());
    if (renamed) return FileReplaced::renamed;
    if (!vanished || attempt++ > 0) return FileReplaced::failed;
  }
}

void removeLeftoverTemporaries(const std::string& path) {
  const detail::SplitPath split = detail::splitPath(path);
  const std::string prefix = split.name + std::string(detail::kTemporaryInfix);
  const std::string directory = split.directory + "\\";
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widen(directory + prefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = windows::narrow(found.cFileName);
    if (!detail::isTemporaryName(name, prefix)) continue;
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    // A file that replaceFile() is writing is open for nobody else: this open fails.
    HANDLE file = ::CreateFileW(widen(directory + name).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace platform
