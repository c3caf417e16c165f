#include "platform/net/trust_store.hpp"

namespace platform::net {

void loadTrustedAuthorities(SSL_CTX* context) {
  // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR itself, else the system's directory.
  (void)SSL_CTX_set_default_verify_paths(context);
}

}  // namespace platform::net
