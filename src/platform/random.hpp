// Unpredictable bytes from the system's own generator, one implementation per system
// (platform/posix/random.cpp: getrandom; platform/windows/random.cpp: BCryptGenRandom).
// No library has to be set up for it, so a process that needs a few such bytes (the
// keys of a WebSocket handshake and its frames' masks) pays one system call for them.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes at `out`; false when the system gave none.
bool systemRandomBytes(void* out, std::size_t size);

}  // namespace platform
