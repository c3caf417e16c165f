// The Windows form of mode 0600: a protected access-control list that grants the user
// who runs the gateway full access and nobody else any.
#pragma once

#include <string>

#include <windows.h>

#include <boost/system/error_code.hpp>

namespace platform::windows {

// Security attributes that create a file for its owner alone, made once for the process
// and only read afterwards, so that every thread may use them at once. Null when they
// cannot be made (the user's identity cannot be read): a file that must be its owner's
// alone is then not created at all, rather than with the directory's defaults. The first
// call that finds them missing says so on standard error, once.
SECURITY_ATTRIBUTES* ownerOnlyAttributes();

// Why ownerOnlyAttributes() is null; no error when it is not.
boost::system::error_code ownerOnlyFailure();

// Narrows an open file (opened with WRITE_DAC) to its owner alone.
bool narrowToOwner(HANDLE file);

// Whether the file at `path` grants its owner alone access, as ownerOnlyAttributes() does.
bool isOwnerOnly(const std::wstring& path);

}  // namespace platform::windows
