#include "platform/http/client.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/http/gzip.hpp"
#include "platform/http/http2_exchange.hpp"
#include "platform/net/prefixed_stream.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// Request body bytes read and written at a time.
constexpr std::size_t kBodyPiece = 64 * 1024;

asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Parses an answer's head and body as bytes are handed to it; body bytes are appended to
// `body`, trailer fields collected apart from the header fields.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  std::string reason;
  Headers headers;
  Headers trailers;
  bool headerDone = false;
  std::string* body = nullptr;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view text, int, error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (headerDone) {
      trailers.add(n, v);
      return;
    }
    // The parser refuses differing lengths; an identical one repeated says nothing new,
    // and a client must not receive it twice. The first one is remembered by its place, so
    // that each repetition costs no look through the fields.
    if (equalsIgnoreCase(n, "Content-Length")) {
      if (contentLengthAt_ < headers.size() && headers.fields()[contentLengthAt_].value == v) return;
      if (contentLengthAt_ == kNone) contentLengthAt_ = headers.size();
    }
    headers.add(n, v);
  }
  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view data, error_code&) override {
    if (body) body->append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code&) override {
    if (body) body->append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Where the first Content-Length field stands in `headers`.
  std::size_t contentLengthAt_ = kNone;
};

// The connection of one exchange and the bytes read from it but not yet parsed.
struct Exchange {
  std::unique_ptr<net::Stream> stream;
  std::string address;  // host:port, for failure texts
  std::string unparsed;
  bool peerClosed = false;

  net::Failure readFailure(const error_code& ec) const {
    return net::syscallFailure(fmt::format("read tcp {}", address), "read", ec);
  }

  // Reads more bytes. Returns a failure, or nothing (peerClosed set at end of stream).
  asio::awaitable<net::Outcome> fill() {
    char chunk[kReadChunk];
    auto [ec, n] = co_await stream->readSome(chunk);
    unparsed.append(chunk, n);
    if (ec == asio::error::eof) {
      peerClosed = true;
      co_return net::Outcome();
    }
    if (ec == asio::error::operation_aborted) co_return canceledFailure();
    if (ec) co_return readFailure(ec);
    co_return net::Outcome();
  }

  // Hands the unparsed bytes to the parser. Returns a parse failure, if any. Until a body
  // reader is attached, parsing stops at the end of the head, so that body bytes that came
  // with it stay here for the reader.
  net::Outcome feed(AnswerParser& parser) {
    // The parser takes one element at a time (a chunk's size line, its bytes): what it
    // took is dropped once, after the loop, or the rest would be moved for every chunk.
    error_code ec;
    std::size_t taken = 0;
    while (taken < unparsed.size() && !parser.is_done() && (parser.body || !parser.is_header_done())) {
      std::size_t used = parser.put(asio::buffer(unparsed.data() + taken, unparsed.size() - taken), ec);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
      taken += used;
      if (ec) break;
      if (used == 0) break;
    }
    unparsed.erase(0, taken);
    if (ec) return net::Failure{ClientError::malformedResponse, {}, nullptr, ec.message()};
    return net::Outcome();
  }
};

class Http1ResponseBody final : public ResponseBody {
 public:
  Http1ResponseBody(std::unique_ptr<Exchange> exchange, std::unique_ptr<AnswerParser> parser)
      : exchange_(std::move(exchange)), parser_(std::move(parser)) {
    parser_->body = &pending_;
  }

  asio::awaitable<BodyRead> readSome(std::span<char> into) override {
    for (;;) {
      if (failure_) co_return BodyRead{0, false, failure_};
      if (offset_ < pending_.size()) {
        std::size_t n = std::min(into.size(), pending_.size() - offset_);
        std::memcpy(into.data(), pending_.data() + offset_, n);
        offset_ += n;
        if (offset_ == pending_.size()) {
          pending_.clear();
          offset_ = 0;
        }
        co_return BodyRead{n, false, std::nullopt};
      }
      if (parser_->is_done()) {
        close();
        co_return BodyRead{0, true, std::nullopt};
      }
      if (!exchange_->unparsed.empty()) {
        if (auto fed = exchange_->feed(*parser_); !fed) failure_ = fed.error();
        if (!pending_.empty() || parser_->is_done() || failure_) continue;
      }
      if (exchange_->peerClosed) {
        error_code ec;
        parser_->put_eof(ec);
        if (ec) failure_ = net::Failure{net::Error::unexpectedEof};
        continue;
      }
      if (auto filled = co_await exchange_->fill(); !filled) failure_ = filled.error();
    }
  }

  const Headers& trailers() const override { return parser_->trailers; }

  void close() override {
    if (exchange_->stream) exchange_->stream->close();
  }

 private:
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<AnswerParser> parser_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::optional<net::Failure> failure_;
};

bool requiresContentLengthZero(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool asksForProtocolSwitch(const Headers& headers) {
  return headerValueHasToken(headers.get("Connection"), "upgrade") && headers.has("Upgrade");
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || !isSafeHeaderValue(name) || !isSafeHeaderValue(value)) return;
  out.append(name).append(": ").append(value).append("\r\n");
}

std::vector<std::string> announcedTrailerNames(Headers& headers) {
  std::vector<std::string> names;
  for (auto value : headers.values("Trailer")) {
    forEachListItem(value, " \t", [&](std::string_view item) { names.push_back(canonicalHeaderKey(item)); });
  }
  headers.remove("Trailer");
  return names;
}

// One exchange in HTTP/1.1 over the connection, closed after the answer.
asio::awaitable<RoundTripResult> roundTripHttp1(net::DialedStream& connection, std::string address,
                                                OutboundRequest& request,
                                                const HttpClientTransport::Settings& settings,
                                                bool requestedGzip, bool protocolSwitch) {
  auto fail = [](net::Failure f) { return RoundTripResult(boost::system::in_place_error, std::move(f)); };
  const url::Url& u = request.url;
  auto exchange = std::make_unique<Exchange>();
  exchange->stream = std::move(connection.stream);
  exchange->address = std::move(address);

  // The head: request line, Host, the request's own headers, framing, and what this
  // transport adds.
  const bool hasBody = request.body && request.contentLength != 0;
  std::string head;
  head.reserve(512);
  std::string requestUri = connection.viaForwardProxy ? u.toString() : u.requestUri();
  head.append(request.method).append(" ").append(requestUri).append(" HTTP/1.1\r\n");
  appendField(head, "Host", request.host.empty() ? u.host : request.host);
  for (const auto& f : request.headers.fields()) {
    if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding" ||
        f.name == "Trailer" || f.name == "Connection" || (f.name == "User-Agent" && f.value.empty())) {
      continue;
    }
    appendField(head, f.name, f.value);
  }
  if (hasBody && request.contentLength > 0) {
    appendField(head, "Content-Length", std::to_string(request.contentLength));
  } else if (hasBody) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (requiresContentLengthZero(request.method)) {
    head.append("Content-Length: 0\r\n");
  }
  if (protocolSwitch) {
    appendField(head, "Connection", request.headers.get("Connection"));
  } else {
    head.append("Connection: close\r\n");
  }
  if (!connection.proxyAuthorization.empty()) {
    appendField(head, "Proxy-Authorization", connection.proxyAuthorization);
  }
  if (requestedGzip) head.append("Accept-Encoding: gzip\r\n");
  head.append("\r\n");

  auto writeFailure = [&](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return canceledFailure();
    return net::syscallFailure(fmt::format("write tcp {}", exchange->address), "write", ec);
  };
  if (auto ec = co_await exchange->stream->writeAll(head)) co_return fail(writeFailure(ec));

  auto newParser = [&] {
    auto made = std::make_unique<AnswerParser>();
    made->header_limit(static_cast<std::uint32_t>(settings.maxResponseHeaderBytes));
    made->body_limit(boost::none);
    if (request.method == "HEAD") made->skip(true);
    return made;
  };
  auto parser = newParser();

  // Reads until the parser has a whole head (or fails).
  auto readHead = [&]() -> asio::awaitable<net::Outcome> {
    for (;;) {
      if (auto fed = exchange->feed(*parser); !fed) co_return fed;
      if (parser->is_header_done()) co_return net::Outcome();
      if (exchange->peerClosed) {
        co_return net::Failure{exchange->unparsed.empty() && parser->headers.empty() && parser->status == 0
                                   ? net::Error::eof
                                   : net::Error::unexpectedEof};
      }
      // A cancellation that came while a finished read waited to resume reaches no read.
      const bool stopped = co_await isCancelled();
      if (stopped) co_return canceledFailure();
      if (auto filled = co_await exchange->fill(); !filled) co_return filled;
    }
  };

  // Reads up to the final answer's head; interim answers other than "101 Switching
  // Protocols" are passed over, and "100 Continue" lets a waiting body go.
  bool continueSeen = false;
  platform::Event continued(exchange->stream->executor());
  auto readFinalHead = [&]() -> asio::awaitable<net::Outcome> {
    for (int interim = 0;; ++interim) {
      if (auto read = co_await readHead(); !read) co_return read;
      if (parser->status >= 200 || parser->status == 101 || parser->status < 100) co_return net::Outcome();
      if (interim >= 5) co_return net::Failure{ClientError::tooManyInterim};
      if (parser->status == 100) {
        continueSeen = true;
        continued.notify();
      }
      parser = newParser();
    }
  };

  if (!hasBody) {
    if (auto read = co_await readFinalHead(); !read) co_return fail(read.error());
  } else {
    // The body goes out while the answer is read: a target may answer (413, 401, ...)
    // before it has read the whole body and close, and that answer is the attempt's
    // answer. The race ends when the final head has arrived or reading it failed; the
    // sending, finished or not, then stops. It ends the race itself only when the body
    // cannot be read.
    struct Upload {
      bool done = false;
      std::optional<net::Failure> writeFailure;
    } upload;
    auto sendBody = [&]() -> asio::awaitable<net::Failure> {
      // Cancelled, each branch still reports a value (the race ignores the loser's).
      co_await asio::this_coro::throw_if_cancelled(false);
      if (equalsIgnoreCase(request.headers.get("Expect"), "100-continue") && !continueSeen) {
        // Wait for the target's interim answer, but not for long.
        co_await continued.waitUntil(asio::steady_timer::clock_type::now() + settings.expectContinueTimeout);
      }
      // The race may end while a finished read or write waits to resume: its cancellation
      // then reaches no operation, so it is looked for before each one. send() writes
      // unless stopped, and says whether the sending may go on.
      auto send = [&](std::string_view head, std::string_view bytes) -> asio::awaitable<bool> {
        const bool stop = co_await isCancelled();
        if (stop) co_return false;
        const asio::const_buffer pieces[] = {asio::buffer(head), asio::buffer(bytes)};
        error_code ec = co_await exchange->stream->writeAll(std::span<const asio::const_buffer>(pieces));
        if (ec) upload.writeFailure = writeFailure(ec);
        co_return !ec;
      };
      // Room for the chunk's closing CRLF after the bytes read, so that a chunk goes out
      // whole in one gathered write.
      std::vector<char> piece(kBodyPiece + 2);
      std::string sizeLine;
      const bool chunked = request.contentLength < 0;
      for (;;) {
        const bool stop = co_await isCancelled();
        if (stop) co_return canceledFailure();
        auto [ec, n] = co_await request.body->readSome(std::span<char>(piece.data(), kBodyPiece));
        if (n > 0) {
          if (chunked) {
            piece[n] = '\r';
            piece[n + 1] = '\n';
            sizeLine = fmt::format("{:x}\r\n", n);
          }
          const bool sent = co_await send(sizeLine, std::string_view(piece.data(), chunked ? n + 2 : n));
          if (!sent) break;
        }
        if (ec == asio::error::eof) {
          upload.done = true;
          if (chunked) upload.done = co_await send("0\r\n\r\n", "");
          break;
        }
        if (ec) {
          if (ec == asio::error::operation_aborted) co_return canceledFailure();
          co_return net::Failure{ec, "http: request body", nullptr, ec.message()};
        }
      }
      // Sent, or the target stopped taking it: the answer decides either way. A target
      // that answered and closed (and so reset the connection, with the body unread) has
      // left its answer in the receive queue, where the reader still finds it. Only a
      // cancellation ends this wait.
      const bool stop = co_await isCancelled();
      if (stop) co_return canceledFailure();
      asio::steady_timer parked(exchange->stream->executor(), asio::steady_timer::time_point::max());
      co_await parked.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return canceledFailure();
    };
    using namespace asio::experimental::awaitable_operators;
    auto reading = [&]() -> asio::awaitable<net::Outcome> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await readFinalHead();
    };
    auto raced = co_await (reading() || sendBody());
    if (raced.index() == 1) co_return fail(std::move(std::get<1>(raced)));
    if (auto& read = std::get<0>(raced); !read) {
      // Both sides saw the connection end: a write that the system refused (the reset
      // took the reader's error with it) says more than the end of stream seen after it.
      const auto& code = read.error().code;
      const bool ended = code == net::Error::eof || code == net::Error::unexpectedEof;
      if (ended && upload.writeFailure && upload.writeFailure->osLevel()) {
        co_return fail(std::move(*upload.writeFailure));
      }
      co_return fail(read.error());
    }
    if (parser->status == 101 && !upload.done) co_return fail(net::Failure{ClientError::switchedBeforeBody});
  }

  ClientResponse response;
  response.status = parser->status;
  response.reason = parser->reason;
  response.headers = std::move(parser->headers);
  parser->headers.clear();
  if (response.status == 101) {
    response.upgraded =
        std::make_unique<net::PrefixedStream>(std::move(exchange->stream), std::move(exchange->unparsed));
    co_return std::move(response);
  }
  if (parser->chunked()) {
    response.contentLength = -1;
  } else if (auto length = parser->content_length()) {
    response.contentLength = static_cast<std::int64_t>(*length);
  } else if (request.method == "HEAD") {
    response.contentLength = parseDecimal(response.headers.get("Content-Length"));
  } else if (parser->is_done()) {
    response.contentLength = 0;
  }
  response.body = std::make_unique<Http1ResponseBody>(std::move(exchange), std::move(parser));
  co_return std::move(response);
}

class ClientCategory final : public net::FailureCategory {
 public:
  const char* name() const noexcept override { return "gateway.http.client"; }
  net::Wording wording(int value) const noexcept override {
    switch (static_cast<ClientError>(value)) {
      case ClientError::malformedResponse: return {"malformed HTTP response", "malformed HTTP response: "};
      case ClientError::tooManyInterim: return {"net/http: too many 1xx informational responses"};
      case ClientError::switchedBeforeBody:
        return {"net/http: the target switched protocols before the request body was sent"};
      case ClientError::unsupportedScheme:
        return {"unsupported protocol scheme", "unsupported protocol scheme \"", "\""};
      case ClientError::noHost: return {"http: no Host in request URL"};
      case ClientError::gzip: return {"gzip: invalid compressed data", "gzip: "};
      case ClientError::http2: return {"http2: protocol failure", "http2: "};
      case ClientError::http2OutOfMemory: return {"http2: out of memory"};
      case ClientError::http2Goaway:
        return {"http2: the target sent GOAWAY before answering", "http2: the target sent GOAWAY (",
                ") before answering"};
      case ClientError::http2HeaderTooLarge: return {"http2: answer header too large"};
      case ClientError::http2RefusedStream: return {"http2: the target refused the stream (REFUSED_STREAM)"};
      case ClientError::http2StreamClosed:
        return {"http2: stream closed before the answer ended",
                "http2: stream closed before the answer ended: "};
      case ClientError::http2ConnectionEnded: return {"http2: connection ended", "http2: connection ended"};
    }
    return {"http client failure"};
  }
};

}  // namespace

net::Failure canceledFailure() {
  return net::Failure{asio::error::operation_aborted, {}, nullptr, std::string(kCanceledText)};
}

const net::FailureCategory& clientCategory() noexcept {
  static const ClientCategory category;
  return category;
}

asio::awaitable<std::pair<error_code, std::size_t>> BufferBody::readSome(std::span<char> into) {
  if (offset_ >= bytes_->size()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  std::size_t n = std::min(into.size(), bytes_->size() - offset_);
  std::memcpy(into.data(), bytes_->data() + offset_, n);
  offset_ += n;
  co_return std::pair{error_code{}, n};
}

HttpClientTransport::HttpClientTransport(Settings settings) : settings_(std::move(settings)) {}

asio::awaitable<RoundTripResult> HttpClientTransport::RoundTrip(OutboundRequest& request) {
  auto fail = [](net::Failure f) { return RoundTripResult(boost::system::in_place_error, std::move(f)); };
  const url::Url& u = request.url;
  if (u.scheme != "http" && u.scheme != "https") {
    co_return fail(net::Failure{ClientError::unsupportedScheme, {}, nullptr, u.scheme});
  }
  if (u.host.empty()) co_return fail(net::Failure{ClientError::noHost});
  if (co_await isCancelled()) co_return fail(canceledFailure());

  const bool protocolSwitch = asksForProtocolSwitch(request.headers);
  const bool requestedGzip = request.headers.get("Accept-Encoding").empty() &&
                             request.headers.get("Range").empty() && request.method != "HEAD";
  net::DialTarget target{u.scheme, u.hostname(), u.port()};
  if (target.port.empty()) target.port = u.scheme == "https" ? "443" : "80";
  // HTTP/2 has no protocol switch: a request that asks for one is not offered it.
  net::DialOptions dialOptions = settings_.dial;
  if (protocolSwitch) std::erase(dialOptions.alpn, "h2");
  auto dialed = co_await net::dial(target, dialOptions);
  if (!dialed) {
    if (co_await isCancelled()) co_return fail(canceledFailure());
    co_return fail(dialed.error());
  }
  std::string address = target.host.find(':') != std::string::npos
                            ? fmt::format("[{}]:{}", target.host, target.port)
                            : fmt::format("{}:{}", target.host, target.port);

  // The protocol is the one TLS agreed on; plain connections and proxies without a
  // tunnel carry HTTP/1.1.
  RoundTripResult result;
  if (dialed->stream->negotiatedProtocol() == "h2" && !dialed->viaForwardProxy) {
    Http2ExchangeOptions options{std::move(address), requestedGzip, settings_.maxResponseHeaderBytes};
    result = co_await roundTripHttp2(std::move(dialed->stream), request, std::move(options));
  } else {
    result = co_await roundTripHttp1(*dialed, std::move(address), request, settings_, requestedGzip,
                                     protocolSwitch);
  }
  if (!result) co_return result;

  ClientResponse& response = *result;
  response.announcedTrailers = announcedTrailerNames(response.headers);
  if (response.upgraded) co_return result;
  if (requestedGzip && equalsIgnoreCase(response.headers.get("Content-Encoding"), "gzip")) {
    response.headers.remove("Content-Encoding");
    response.headers.remove("Content-Length");
    response.contentLength = -1;
    response.body = makeGzipBody(std::move(response.body));
  }
  co_return result;
}

}  // namespace platform::http
