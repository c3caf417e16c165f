#include "platform/net/trust_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>

#include <openssl/x509.h>

namespace platform::net {

void loadTrustedAuthorities(SSL_CTX* context) {
  // SSL_CERT_FILE or SSL_CERT_DIR set: those, as elsewhere.
  if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) {
    (void)SSL_CTX_set_default_verify_paths(context);
    return;
  }
  // OpenSSL knows no store of Windows': the authorities of the user's ROOT store are
  // copied into the context's.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    const unsigned char* bytes = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &bytes, static_cast<long>(certificate->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(trusted, x509);
    X509_free(x509);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace platform::net
