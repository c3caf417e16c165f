#include "platform/windows/security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "platform/log/console.hpp"
#include "platform/net/failure.hpp"

namespace platform::windows {
namespace {

boost::system::error_code errorOfLastCall() {
  return {static_cast<int>(::GetLastError()), boost::system::system_category()};
}

// The owner-only list as text and as the descriptor that files are created with.
struct OwnerOnly {
  // "D:P(A;;FA;;;S-1-5-21-…)": a protected list (nothing inherited) with one entry that
  // allows all file access to the current user.
  std::wstring text;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  boost::system::error_code failure;
};

OwnerOnly makeOwnerOnly() {
  OwnerOnly made;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LPWSTR sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      made.text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
    } else {
      made.failure = errorOfLastCall();
    }
    ::CloseHandle(token);
  } else {
    made.failure = errorOfLastCall();
  }
  if (!made.failure && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                           made.text.c_str(), SDDL_REVISION_1, &made.descriptor, nullptr)) {
    made.failure = errorOfLastCall();
  }
  if (made.failure) {
    made.text.clear();
    made.descriptor = nullptr;
    writeStderr(fmt::format(
        "Files cannot be made readable by their owner only ({}): the log, request bodies kept on disk and "
        "the other files that must be private are not written\n",
        net::systemMessage(made.failure)));
    return made;
  }
  made.attributes.lpSecurityDescriptor = made.descriptor;
  return made;
}

// Made by the first caller; a caller that comes meanwhile waits for it.
OwnerOnly& ownerOnly() {
  static OwnerOnly made = makeOwnerOnly();
  return made;
}

}  // namespace

SECURITY_ATTRIBUTES* ownerOnlyAttributes() {
  OwnerOnly& made = ownerOnly();
  return made.descriptor != nullptr ? &made.attributes : nullptr;
}

boost::system::error_code ownerOnlyFailure() { return ownerOnly().failure; }

bool narrowToOwner(HANDLE file) {
  // The list is set on the handle as it stands. SetSecurityInfo would also work out what
  // the file inherits from its directory, which a file with a protected list does not
  // need, and Wine merges the directory's entries in through it.
  PSECURITY_DESCRIPTOR descriptor = ownerOnly().descriptor;
  return descriptor != nullptr &&
         ::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   descriptor);
}

bool isOwnerOnly(const std::wstring& path) {
  const std::wstring& expected = ownerOnly().text;
  if (expected.empty()) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR text = nullptr;
  bool same = false;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    same = expected == text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return same;
}

}  // namespace platform::windows
