#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/net/failure.hpp"
#include "platform/net/stream.hpp"

namespace platform::net {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The context of every outbound TLS connection: the system trust store, peer
// verification, TLS 1.2 or later. Made on first use and shared by the whole process, so
// SSL_CERT_FILE and SSL_CERT_DIR must be set before the first TLS dial to take effect.
boost::asio::ssl::context& clientTlsContext();

// Runs the client handshake on `stream` (made with clientTlsContext()) for
// `serverName`, a host name or an IP literal without brackets: SNI for names, the
// certificate verified against the name or address, ALPN offering `alpn` in order.
// Returns the failure, none of which is operating-system level except a connection
// reset or broken while handshaking; "tls: handshake timeout" once `limit` has passed.
template <typename NextLayer>
boost::asio::awaitable<Outcome> tlsHandshake(boost::asio::ssl::stream<NextLayer>& stream,
                                             const std::string& serverName,
                                             const std::vector<std::string>& alpn,
                                             std::chrono::steady_clock::duration limit);

// A Stream over an established TLS session; NextLayer is a TCP socket, or a TLS session
// with a proxy when the tunnel itself runs over TLS. A peer that closes without
// close_notify reads as end of stream.
template <typename NextLayer>
class TlsStream final : public Stream {
 public:
  explicit TlsStream(boost::asio::ssl::stream<NextLayer> stream);

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data) override;
  // TLS writes one buffer at a time, a record or more each: the pieces are put together
  // first, so that small pieces do not become records of their own.
  boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> pieces) override;
  // Sends close_notify, waiting at most a second for the peer's, then shuts the TCP
  // sending side.
  boost::asio::awaitable<void> shutdownSend() override;
  void close() override;
  std::string negotiatedProtocol() const override { return protocol_; }
  boost::asio::any_io_executor executor() const override { return executor_; }

  boost::asio::ssl::stream<NextLayer>& tls() { return stream_; }

 private:
  boost::asio::ssl::stream<NextLayer> stream_;
  boost::asio::any_io_executor executor_;
  std::string protocol_;
};

extern template class TlsStream<boost::asio::ip::tcp::socket>;
extern template class TlsStream<TlsSocket>;
extern template boost::asio::awaitable<Outcome> tlsHandshake(TlsSocket&, const std::string&,
                                                             const std::vector<std::string>&,
                                                             std::chrono::steady_clock::duration);
extern template boost::asio::awaitable<Outcome> tlsHandshake(boost::asio::ssl::stream<TlsSocket>&,
                                                             const std::string&,
                                                             const std::vector<std::string>&,
                                                             std::chrono::steady_clock::duration);

}  // namespace platform::net
