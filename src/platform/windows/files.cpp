#include "platform/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <fmt/format.h>

#include "platform/log/console.hpp"
#include "platform/net/failure.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/text.hpp"

namespace platform {
namespace {

boost::system::error_code lastError() {
  return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

// A descriptor of the C library for `handle`, which it then owns; -1 (and the handle
// closed) when it cannot have one.
int toDescriptor(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

}  // namespace

int openLogFile(const std::string& file) {
  // The directories on the way; a failure shows when the file is opened.
  for (auto slash = file.find_first_of("/\\", 1); slash != std::string::npos;
       slash = file.find_first_of("/\\", slash + 1)) {
    ::CreateDirectoryW(windows::widen(file.substr(0, slash)).c_str(), nullptr);
  }
  const std::wstring path = windows::widen(file);
  // The log holds whole payloads: without an owner-only list there is no log file.
  SECURITY_ATTRIBUTES* ownerOnly = windows::ownerOnlyAttributes();
  if (ownerOnly == nullptr) return -1;
  // First to empty it and narrow it to its owner; records then go through a handle that
  // may only append, which the system places at the end whatever another writer did.
  HANDLE setup = ::CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ownerOnly, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (setup == INVALID_HANDLE_VALUE) return -1;
  const bool regular = ::GetFileType(setup) == FILE_TYPE_DISK;
  if (regular) {
    ::SetEndOfFile(setup);
    // A file that existed with a wider list and cannot be narrowed is not used.
    if (!windows::narrowToOwner(setup)) {
      const auto why = lastError();
      ::CloseHandle(setup);
      writeStderr(fmt::format("{}: cannot be made readable by its owner only ({}): serving without it\n",
                              file, net::systemMessage(why)));
      return -1;
    }
  }
  ::CloseHandle(setup);
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return toDescriptor(handle, _O_WRONLY);
}

// Windows reports the null device as a character device, as it does a console; only
// disk files count, and the null device takes the way of a console (a writer thread).
bool isFileOrNullDevice(int fd) {
  return ::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) == FILE_TYPE_DISK;
}

std::string temporaryDirectory() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return ".";
  std::wstring directory(path, length);
  // Without its closing separator, like the directories of the other systems.
  if (directory.size() > 3 && (directory.back() == L'\\' || directory.back() == L'/')) directory.pop_back();
  return windows::narrow(directory);
}

int openUnnamedFile(const std::string& directory, std::string& call, boost::system::error_code& ec) {
  SECURITY_ATTRIBUTES* ownerOnly = windows::ownerOnlyAttributes();
  if (ownerOnly == nullptr) {
    call = "open";
    ec = windows::ownerOnlyFailure();
    return -1;
  }
  // Windows has no unnamed files: a named one that nobody else may open, deleted by the
  // system when its last handle closes, even if the process is killed.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = directory + "\\.route-gateway-body-" + windows::randomLetters(10);
    HANDLE handle = ::CreateFileW(windows::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, ownerOnly,
                                  CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      break;
    }
    const int fd = toDescriptor(handle, _O_RDWR);
    if (fd >= 0) return fd;
    break;
  }
  call = "open";
  ec = lastError();
  return -1;
}

long long readAt(int fd, char* into, std::size_t size, std::uint64_t offset, boost::system::error_code& ec) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle, into, want, &read, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    ec = lastError();
    return -1;
  }
  return read;
}

void closeFile(int fd) { ::_close(fd); }

bool moveReplacing(const std::string& from, const std::string& to, int& replaced) {
  replaced = -1;
  // The log is open with FILE_SHARE_DELETE, so that it may be renamed while it is written.
  if (::MoveFileExW(windows::widen(from).c_str(), windows::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return true;
  errno = ::GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}

bool replaceDescriptor(int from, int to) {
  const bool moved = ::_dup2(from, to) == 0;
  const int saved = errno;
  ::_close(from);
  errno = saved;
  return moved;
}

bool isOwnerOnly(const std::string& path) { return windows::isOwnerOnly(windows::widen(path)); }

void syncFileAndDirectory(const std::string& path, const std::string&) {
  // The directory entry went to the disk with the rename (MOVEFILE_WRITE_THROUGH).
  HANDLE handle = ::CreateFileW(windows::widen(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(handle);
  ::CloseHandle(handle);
}

// Windows delivers no asynchronous signals to threads.
void withAsynchronousSignalsBlocked(const std::function<void()>& start) { start(); }

}  // namespace platform
