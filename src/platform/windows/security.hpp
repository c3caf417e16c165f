// The Windows form of mode 0600: a protected access-control list that grants the user
// who runs the gateway full access and nobody else any.
#pragma once

#include <string>

#include <windows.h>

namespace platform::windows {

// Security attributes that create a file for its owner alone; the pointer stays valid for
// the life of the process. Null when the user's identity cannot be read (the file then
// gets the directory's defaults).
SECURITY_ATTRIBUTES* ownerOnlyAttributes();

// Narrows an open file (opened with WRITE_DAC) to its owner alone.
bool narrowToOwner(HANDLE file);

// Whether the file at `path` grants its owner alone access, as ownerOnlyAttributes() does.
bool isOwnerOnly(const std::wstring& path);

}  // namespace platform::windows
