#include "platform/random.hpp"

#include <cerrno>

#include <sys/random.h>

namespace platform {

bool systemRandomBytes(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Reads of up to 256 bytes are never cut short once the generator is seeded; longer
    // ones may be, and a signal may cut any.
    const ssize_t n = ::getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
