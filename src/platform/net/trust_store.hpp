// Where TLS clients find the certificates of the authorities they trust, one
// implementation per system (platform/posix/trust_store.cpp, platform/windows/trust_store.cpp).
#pragma once

#include <openssl/ssl.h>

namespace platform::net {

// Loads the system's trusted authorities into `context`: the files SSL_CERT_FILE and
// SSL_CERT_DIR name when set, the system's own store otherwise. A missing store is not
// fatal: every verification then fails, and says so.
void loadTrustedAuthorities(SSL_CTX* context);

}  // namespace platform::net
