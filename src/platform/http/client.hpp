#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"
#include "platform/net/dialer.hpp"
#include "platform/net/failure.hpp"
#include "platform/url.hpp"

namespace platform::http {

// A request to send to a target.
struct OutboundRequest {
  std::string method;
  // Scheme, host and escaped path and query of the target.
  url::Url url;
  // The Host value to send; empty means the URL's host.
  std::string host;
  Headers headers;
  // The body, read once from its start; null for none. With `contentLength` -1 (unknown)
  // it goes out chunked. Borrowed: owned by whoever made the request and valid only while
  // the request is being sent, which ends when RoundTrip returns.
  Body* body = nullptr;
  std::int64_t contentLength = 0;
  // The request-target text as received, edited with the URL; not used on the wire.
  std::string target;
};

// One read from an answer's body: some bytes, the end, or a failure.
struct BodyRead {
  std::size_t size = 0;
  bool end = false;
  std::optional<net::Failure> failure;
};

// Body bytes that were there already, seen where they lie.
struct BufferedRead {
  // Valid until the next call on the body.
  std::string_view bytes;
  bool end = false;
  std::optional<net::Failure> failure;
};

// The body of an answer, read as it arrives. Trailers are complete once it has ended.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<BodyRead> readSome(std::span<char> into) = 0;
  // What a read would give without waiting (at most `most` bytes, the end, or a
  // failure), without copying the bytes; nothing when a read would wait. A body that
  // cannot tell always gives nothing.
  virtual std::optional<BufferedRead> readBuffered(std::size_t most) {
    (void)most;
    return std::nullopt;
  }
  virtual const Headers& trailers() const = 0;
  // Stops reading and closes the connection.
  virtual void close() = 0;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  // -1 when the length is unknown.
  std::int64_t contentLength = -1;
  // Names announced in "Trailer" (removed from the headers).
  std::vector<std::string> announcedTrailers;
  std::unique_ptr<ResponseBody> body;
  // After "101 Switching Protocols": the connection, for the caller to use both ways.
  std::unique_ptr<net::Stream> upgraded;
};

using RoundTripResult = boost::system::result<ClientResponse, net::Failure>;

// Failures of an exchange with a target, past the dial.
enum class ClientError {
  malformedResponse = 1,  // "malformed HTTP response: <parser's reason>"
  tooManyInterim,         // "net/http: too many 1xx informational responses"
  switchedBeforeBody,     // "net/http: the target switched protocols before the request body was sent"
  unsupportedScheme,      // "unsupported protocol scheme \"<scheme>\""
  noHost,                 // "http: no Host in request URL"
  gzip,                   // "gzip: <reason>"
  http2,                  // "http2: <library's reason>"
  http2OutOfMemory,       // "http2: out of memory"
  http2Goaway,            // "http2: the target sent GOAWAY (<code>) before answering"
  http2HeaderTooLarge,    // "http2: answer header too large"
  http2RefusedStream,     // "http2: the target refused the stream (REFUSED_STREAM)"
  http2StreamClosed,      // "http2: stream closed before the answer ended: <code>[ (<reason>)]"
  http2ConnectionEnded,   // "http2: connection ended[ (<reason>)]"
};

const net::FailureCategory& clientCategory() noexcept;
inline boost::system::error_code make_error_code(ClientError e) noexcept {
  return {static_cast<int>(e), clientCategory()};
}

// Sends one request and hands back the answer with its body still to be read.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual boost::asio::awaitable<RoundTripResult> RoundTrip(OutboundRequest& request) = 0;
};

// The failure of a request cancelled because its client went away: asio's
// operation_aborted, with this text.
inline constexpr std::string_view kCanceledText = "context canceled";
net::Failure canceledFailure();

// One connection of its own per request, closed after the answer: nothing is reused.
// HTTP/2 when TLS negotiation agrees on "h2" (offered when settings.dial.alpn lists it;
// never for a request that asks for a protocol switch), HTTP/1.1 otherwise; callers see
// the same answer either way. Adds "Accept-Encoding: gzip" when the request has none (and
// no Range, and is not HEAD) and then decodes a gzip answer on the fly. Sends no
// User-Agent of its own.
class HttpClientTransport final : public RoundTripper {
 public:
  struct Settings {
    net::DialOptions dial;
    // How long a request with "Expect: 100-continue" waits for the interim answer before
    // sending its body anyway.
    std::chrono::milliseconds expectContinueTimeout{1000};
    std::size_t maxResponseHeaderBytes = 1 << 20;
  };
  explicit HttpClientTransport(Settings settings);
  boost::asio::awaitable<RoundTripResult> RoundTrip(OutboundRequest& request) override;

 private:
  Settings settings_;
};

// A body over bytes held in memory; each reader starts at the beginning.
class BufferBody final : public Body {
 public:
  explicit BufferBody(std::shared_ptr<const std::string> bytes) : bytes_(*bytes), keep_(std::move(bytes)) {}
  // Over `bytes`, which `keep` keeps alive.
  BufferBody(std::shared_ptr<const void> keep, std::string_view bytes)
      : bytes_(bytes), keep_(std::move(keep)) {}
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;
  std::optional<std::string_view> whole() const override {
    if (offset_ > 0) return std::nullopt;
    return bytes_;
  }

 private:
  std::string_view bytes_;
  std::shared_ptr<const void> keep_;
  std::size_t offset_ = 0;
};

}  // namespace platform::http

template <>
struct boost::system::is_error_code_enum<platform::http::ClientError> : std::true_type {};
