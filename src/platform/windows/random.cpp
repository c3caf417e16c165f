#include "platform/random.hpp"

#include <algorithm>
#include <climits>

#include <windows.h>

#include <bcrypt.h>

namespace platform {

bool systemRandomBytes(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
    if (BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    at += n;
    size -= n;
  }
  return true;
}

}  // namespace platform
