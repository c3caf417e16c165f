#include "platform/net/tls_stream.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/loop/loop_tick.hpp"
#include "platform/net/address.hpp"
#include "platform/net/timed.hpp"
#include "platform/net/trust_store.hpp"
#include "platform/text/text.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using namespace std::chrono_literals;

// Long enough for a live peer to answer close_notify, short enough that a silent one
// does not hold the connection.
constexpr auto kShutdownLimit = 1s;

// OpenSSL reasons arrive as "wrong version number (SSL routines)": the library name
// tells the reader nothing.
std::string tlsReason(const error_code& ec) {
  // The view below points into this string, so it has to stay alive until the copy in the return.
  std::string text = ec.message();
  std::string_view reason = text;
  // The search runs from the end, so parentheses earlier in the reason survive. Reading back() is
  // fine only after the npos test, which proves the text is not empty.
  if (auto open = reason.rfind(" ("); open != std::string_view::npos && reason.back() == ')') {
    reason = reason.substr(0, open);
  }
  return lowerFirst(std::string(reason));
}

// Groups OpenSSL's verification results by what the reader can act on: an unknown issuer, a wrong
// name, or wrong dates. The rest keep OpenSSL's own wording.
std::string verifyReason(long result, const std::string& serverName) {
  switch (result) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "certificate is not valid for " + serverName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "certificate has expired or is not yet valid";
    default: return lowerFirst(X509_verify_cert_error_string(result));
  }
}

// The order of the tests matters: a time limit or a cancellation is reported as such before the
// session is asked about its certificate. The verification result is also X509_V_OK when no
// certificate has arrived, so earlier failures fall through to the tests below.
Failure handshakeFailure(SSL* ssl, const error_code& ec, const std::string& serverName) {
  if (ec == boost::beast::error::timeout) return Failure{Error::tlsHandshakeTimeout};
  // Cancellation keeps asio's code.
  if (ec == asio::error::operation_aborted) return Failure{ec, "tls", nullptr, "handshake canceled"};
  // Verification runs inside the handshake; when it is what failed, the handshake error
  // is only the generic "certificate verify failed".
  if (long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
    return Failure{Error::tlsUnverified, {}, nullptr, verifyReason(result, serverName)};
  }
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return Failure{Error::unexpectedEof, "tls: handshake"};
  }
  // Protocol errors found by OpenSSL keep their code. What remains is treated as a socket error,
  // where EPIPE can only come from sending, hence "write".
  if (ec.category() == asio::error::get_ssl_category()) return Failure{ec, "tls", nullptr, tlsReason(ec)};
  // A reset or broken connection while handshaking is the peer's system talking.
  return syscallFailure("tls: handshake", ec.value() == EPIPE ? "write" : "read", ec);
}

// ALPN's wire form: each name prefixed by its length. Names longer than 255 bytes
// cannot be offered and are left out.
std::string alpnWireFormat(const std::vector<std::string>& protocols) {
  // For "h2" and "http/1.1" the result is byte 2, "h2", byte 8, "http/1.1", 12 bytes in all. An
  // empty name is skipped too, since a zero length is not valid in the list.
  std::string wire;
  for (const auto& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) continue;
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  return wire;
}

}  // namespace

// The lambda runs once, on the first call; the language makes concurrent first callers wait until
// it has finished.
ssl::context& clientTlsContext() {
  static ssl::context context = [] {
    ssl::context made(ssl::context::tls_client);
    error_code ignored;
    loadTrustedAuthorities(made.native_handle());
    // With verify_peer a bad chain or name fails the handshake itself, which is what leaves
    // handshakeFailure() a result to read.
    made.set_verify_mode(ssl::verify_peer, ignored);
    SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
    return made;
  }();
  return context;
}

template <typename NextLayer>
asio::awaitable<Outcome> tlsHandshake(ssl::stream<NextLayer>& stream, const std::string& serverName,
                                      const std::vector<std::string>& alpn,
                                      std::chrono::steady_clock::duration limit) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool configured;
  if (!parseAddress(serverName)) {
    // Server names in SNI are host names only; addresses are verified without it.
    configured = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                 X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else {
    configured = X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
  }
  if (!configured) co_return Failure{Error::tlsBadServerName, {}, nullptr, serverName};
  if (std::string wire = alpnWireFormat(alpn); !wire.empty()) {
    // The one OpenSSL call that returns 0 on success.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      co_return Failure{Error::tlsAlpnRefused};
    }
  }
  // The loop's tick ends a handshake past its limit by cancelling what the socket waits
  // for; a handshake that completed meanwhile stands.
  struct HandshakeDeadline : LoopTick::Deadline {
    asio::basic_socket<asio::ip::tcp, asio::any_io_executor>* socket = nullptr;
    bool expired = false;
  } deadline;
  deadline.socket = &stream.lowest_layer();
  deadline.arm(LoopTick::of(stream.get_executor()), limit, [](LoopTick::Deadline& d) {
    auto& self = static_cast<HandshakeDeadline&>(d);
    self.expired = true;
    error_code ignored;
    self.socket->cancel(ignored);
  });
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  deadline.disarm();
  if (!ec) co_return Outcome();
  if (deadline.expired && ec == asio::error::operation_aborted) ec = boost::beast::error::timeout;
  co_return handshakeFailure(ssl, ec, serverName);
}

// Expects a finished handshake, since ALPN is settled there. OpenSSL lends a pointer without a
// terminator, so the name is copied by length; a null pointer means nothing was agreed and leaves
// protocol_ empty.
template <typename NextLayer>
TlsStream<NextLayer>::TlsStream(ssl::stream<NextLayer> stream)
    : stream_(std::move(stream)), executor_(stream_.get_executor()) {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(stream_.native_handle(), &data, &length);
  if (data != nullptr) protocol_.assign(reinterpret_cast<const char*>(data), length);
}

template <typename NextLayer>
asio::awaitable<std::pair<error_code, std::size_t>> TlsStream<NextLayer>::readSome(std::span<char> into) {
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // Peers that close the TCP connection without close_notify are common and harmless
  // for protocols that frame their own messages.
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::pair{ec, n};
}

template <typename NextLayer>
asio::awaitable<error_code> TlsStream<NextLayer>::writeAll(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  co_return ec;
}

template <typename NextLayer>
asio::awaitable<error_code> TlsStream<NextLayer>::writeAll(std::span<const asio::const_buffer> pieces) {
  // Lives in the coroutine's frame, so the view passed on stays valid until the write ends. A
  // 9-byte header and a 100-byte payload go out as one 109-byte write.
  std::string whole;
  whole.reserve(asio::buffer_size(pieces));
  for (const asio::const_buffer& piece : pieces)
    whole.append(static_cast<const char*>(piece.data()), piece.size());
  co_return co_await writeAll(std::string_view(whole));
}

template <typename NextLayer>
asio::awaitable<void> TlsStream<NextLayer>::shutdownSend() {
  // Comes before the TCP shutdown, after which close_notify could no longer be sent. The result is
  // dropped: the sending side is shut whether the peer answered or not.
  co_await runWithin(stream_.async_shutdown(asio::deferred), kShutdownLimit);
  error_code ignored;
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

template <typename NextLayer>
void TlsStream<NextLayer>::close() {
  error_code ignored;
  // The lowest layer is the TCP socket even when one TLS session runs inside another. No
  // close_notify is sent here.
  stream_.lowest_layer().close(ignored);
}

// The template bodies are in this source, and the header declares these instances extern. Another
// NextLayer needs a line in both places, or linking fails.
template class TlsStream<asio::ip::tcp::socket>;
template class TlsStream<TlsSocket>;
template asio::awaitable<Outcome> tlsHandshake(TlsSocket&, const std::string&,
                                               const std::vector<std::string>&,
                                               std::chrono::steady_clock::duration);
template asio::awaitable<Outcome> tlsHandshake(ssl::stream<TlsSocket>&, const std::string&,
                                               const std::vector<std::string>&,
                                               std::chrono::steady_clock::duration);

}  // namespace platform::net
