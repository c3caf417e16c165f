#include "platform/windows/security.hpp"

#include <aclapi.h>
#include <sddl.h>

namespace platform::windows {
namespace {

// "D:P(A;;FA;;;S-1-5-21-…)": a protected list (nothing inherited) with one entry that
// allows all file access to the current user.
const std::wstring& ownerOnlyText() {
  static const std::wstring text = [] {
    std::wstring out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LPWSTR sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      out = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return out;
  }();
  return text;
}

PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
  static PSECURITY_DESCRIPTOR descriptor = [] {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ownerOnlyText().empty()) {
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnlyText().c_str(), SDDL_REVISION_1, &made,
                                                             nullptr);
    }
    return made;
  }();
  return descriptor;
}

}  // namespace

SECURITY_ATTRIBUTES* ownerOnlyAttributes() {
  static SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  attributes.lpSecurityDescriptor = ownerOnlyDescriptor();
  return attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr;
}

bool narrowToOwner(HANDLE file) {
  // The list is set on the handle as it stands. SetSecurityInfo would also work out what
  // the file inherits from its directory, which a file with a protected list does not
  // need, and Wine merges the directory's entries in through it.
  PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
  return descriptor != nullptr &&
         ::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   descriptor);
}

bool isOwnerOnly(const std::wstring& path) {
  if (ownerOnlyText().empty()) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR text = nullptr;
  bool same = false;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    same = ownerOnlyText() == text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return same;
}

}  // namespace platform::windows
