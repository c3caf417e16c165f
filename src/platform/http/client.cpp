#include "platform/http/client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <tuple>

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
#include "platform/http/read_buffer.hpp"
#include "platform/net/address.hpp"
#include "platform/net/loop_socket.hpp"
#include "platform/net/prefixed_stream.hpp"
#include "platform/net/tcp_stream.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Room asked of an exchange's buffer for one read of an answer.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kLeastRead = 4096;
// Request body bytes read and written at a time.
constexpr std::size_t kBodyPiece = 64 * 1024;
// Exchanges a thread keeps for reuse, with their buffers.
constexpr std::size_t kPooledExchanges = 16;

asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Parses an answer's head and body as bytes are handed to it. The head's fields go into
// `headers` as views of the bytes fed, names put in canonical form where they stand, so
// those bytes must stay where they are while the answer is used; trailer fields are
// copied into `trailers`. Each piece of the body is left in `body`, a view of the bytes
// fed, and the parser stops there until the reader has taken it.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  AnswerParser(Headers& headers, Headers& trailers) : headers_(headers), trailers_(trailers) {}

  std::size_t feed(std::span<char> bytes, error_code& ec) {
    fedBegin_ = bytes.data();
    fedEnd_ = bytes.data() + bytes.size();
    return put(asio::const_buffer(bytes.data(), bytes.size()), ec);
  }

  int status = 0;
  std::string reason;
  bool headerDone = false;
  std::string_view body;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view text, int, error_code&) override {
    status = code;
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n = view(name), v = view(value);
    if (headerDone) {
      trailers_.add(n, v);
      return;
    }
    // The parser refuses differing lengths; an identical one repeated says nothing new,
    // and a client must not receive it twice. The first one is remembered by its place, so
    // that each repetition costs no look through the fields.
    if (equalsIgnoreCase(n, "Content-Length")) {
      if (contentLengthAt_ < headers_.size() && headers_.fields()[contentLengthAt_].value == v) return;
      if (contentLengthAt_ == kNone) contentLengthAt_ = headers_.size();
    }
    // The name stands in the caller's bytes, which the parser has read past; a folded
    // value stands in the parser's own buffer and is copied.
    canonicalizeTokenName(std::span<char>(const_cast<char*>(n.data()), n.size()));
    if (!v.empty() && (v.data() < fedBegin_ || v.data() + v.size() > fedEnd_)) v = headers_.keep(v);
    headers_.addView(n, v);
  }
  void on_header_impl(error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) remaining_ = *length;
  }
  std::size_t on_body_impl(boost::beast::string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view data, error_code& ec) {
    if (!body.empty()) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    body = view(data);
    // The last piece of a body of known length lets the parser finish; any other stops
    // it until this piece is taken.
    if (remaining_ && *remaining_ == data.size()) {
      remaining_ = 0;
    } else {
      if (remaining_) *remaining_ -= data.size();
      ec = bhttp::error::need_buffer;
    }
    return data.size();
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Headers& headers_;
  Headers& trailers_;
  const char* fedBegin_ = nullptr;
  const char* fedEnd_ = nullptr;
  std::optional<std::uint64_t> remaining_;
  // Where the first Content-Length field stands in the headers.
  std::size_t contentLengthAt_ = kNone;
};

// The connection of one exchange and the bytes read from it, reused by the thread's
// next exchange when this one is done.
struct Exchange {
  std::unique_ptr<net::Stream> stream;
  // The stream's socket when it is plain TCP: read from directly.
  net::LoopSocket* socket = nullptr;
  // For failure texts: the target as host and port.
  std::string host;
  std::string port;
  ReadBuffer buffer;
  Headers headers;
  Headers trailers;
  std::optional<AnswerParser> parser;
  std::string head;
  bool peerClosed = false;

  // host:port, with brackets around an IPv6 address.
  std::string address() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : host + ":" + port;
  }
  net::Failure readFailure(const error_code& ec) const {
    return net::syscallFailure("read tcp " + address(), "read", ec);
  }
  net::Failure writeFailure(const error_code& ec) const {
    if (ec == asio::error::operation_aborted) return canceledFailure();
    return net::syscallFailure("write tcp " + address(), "write", ec);
  }

  void newParser(bool skipBody, std::size_t maxHeaderBytes) {
    headers.clear();
    // Room for a usual answer's fields at once (the list went with the last answer).
    headers.reserve(16);
    parser.emplace(headers, trailers);
    parser->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser->body_limit(boost::none);
    if (skipBody) parser->skip(true);
  }

  // Hands the unread bytes to the parser, one element at a time (it takes a head, a
  // chunk's size line, a piece of body), until it needs more, is done, or holds a body
  // piece for the reader. Returns a parse failure, if any.
  net::Outcome feed() {
    error_code ec;
    while (!buffer.empty() && !parser->is_done() && parser->body.empty()) {
      const std::size_t used = parser->feed(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec || used == 0) break;
    }
    if (ec) return net::Failure{ClientError::malformedResponse, {}, nullptr, ec.message()};
    return net::Outcome();
  }

  // Reads more bytes: straight from the socket of a plain stream, with no coroutine of
  // its own. took() then says what the read gave.
  asio::awaitable<std::tuple<error_code, std::size_t>> readMore() {
    std::span<char> room = buffer.prepare(kLeastRead, kReadSize);
    if (socket) return socket->readSome(room, asio::as_tuple(asio::use_awaitable));
    return readStream(room);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> readStream(std::span<char> room) {
    auto [ec, n] = co_await stream->readSome(room);
    co_return std::tuple{ec, n};
  }
  // A failure, or nothing (peerClosed set at end of stream).
  net::Outcome took(const error_code& ec, std::size_t n) {
    buffer.commit(n);
    if (ec == asio::error::eof) {
      peerClosed = true;
      return net::Outcome();
    }
    if (ec == asio::error::operation_aborted) return canceledFailure();
    if (ec) return readFailure(ec);
    return net::Outcome();
  }
  asio::awaitable<net::Outcome> fill() {
    auto [ec, n] = co_await readMore();
    co_return took(ec, n);
  }

  // What reading up to the final answer's head needs next: nothing (it is complete),
  // more bytes, or a failure. Interim answers other than "101 Switching Protocols" are
  // passed over (`interim` counts them), and "100 Continue" is noted (and notifies
  // `continued`, when there is one) so that a waiting body may go.
  enum class HeadStep { complete, needsBytes };
  boost::system::result<HeadStep, net::Failure> headStep(bool isHead, std::size_t maxHeaderBytes,
                                                         int& interim, bool& continueSeen,
                                                         platform::Event* continued) {
    for (;;) {
      if (auto fed = feed(); !fed) return fed.error();
      if (!parser->is_header_done()) {
        if (!peerClosed) return HeadStep::needsBytes;
        return net::Failure{buffer.empty() && headers.empty() && parser->status == 0
                                ? net::Error::eof
                                : net::Error::unexpectedEof};
      }
      const int status = parser->status;
      if (status >= 200 || status == 101 || status < 100) return HeadStep::complete;
      if (interim >= 5) return net::Failure{ClientError::tooManyInterim};
      ++interim;
      if (status == 100) {
        continueSeen = true;
        if (continued) continued->notify();
      }
      newParser(isHead, maxHeaderBytes);
    }
  }

  // The same, reading as it needs, in a coroutine of its own (for a race with the body).
  asio::awaitable<net::Outcome> readFinalHead(bool isHead, std::size_t maxHeaderBytes, bool& continueSeen,
                                              platform::Event* continued) {
    int interim = 0;
    for (;;) {
      auto step = headStep(isHead, maxHeaderBytes, interim, continueSeen, continued);
      if (!step) co_return step.error();
      if (*step == HeadStep::complete) co_return net::Outcome();
      // A cancellation that came while a finished read waited to resume reaches no read.
      const bool stopped = co_await isCancelled();
      if (stopped) co_return canceledFailure();
      auto [ec, n] = co_await readMore();
      if (auto read = took(ec, n); !read) co_return read;
    }
  }

  void reset() {
    if (stream) stream->close();
    stream.reset();
    socket = nullptr;
    buffer.unpin();
    buffer.consume(buffer.size());
    headers.clear();
    trailers.clear();
    parser.reset();
    head.clear();
    peerClosed = false;
  }
};

// The exchanges a thread has finished with, to be taken again (so that their buffers and
// lists cost no allocation per request), and the memory of their bodies. What is given
// back while the thread ends (its pools gone) is freed instead.
thread_local bool poolsOpen = false;
struct ExchangePool {
  ExchangePool() { poolsOpen = true; }
  ~ExchangePool() {
    poolsOpen = false;
    for (void* memory : bodies) ::operator delete(memory);
  }
  std::vector<std::unique_ptr<Exchange>> free;
  std::vector<void*> bodies;
};
thread_local ExchangePool exchangePool;

struct ReturnExchange {
  void operator()(Exchange* exchange) const {
    exchange->reset();
    if (poolsOpen && exchangePool.free.size() < kPooledExchanges) {
      exchangePool.free.emplace_back(exchange);
    } else {
      delete exchange;
    }
  }
};
using ExchangeHandle = std::unique_ptr<Exchange, ReturnExchange>;

ExchangeHandle takeExchange() {
  if (exchangePool.free.empty()) return ExchangeHandle(new Exchange());
  ExchangeHandle exchange(exchangePool.free.back().release());
  exchangePool.free.pop_back();
  return exchange;
}

class Http1ResponseBody final : public ResponseBody {
 public:
  explicit Http1ResponseBody(ExchangeHandle exchange) : exchange_(std::move(exchange)) {}

  // One per exchange: the thread keeps the memory of those it had for the next ones.
  static void* operator new(std::size_t size) {
    auto& bodies = exchangePool.bodies;
    if (size == sizeof(Http1ResponseBody) && !bodies.empty()) {
      void* memory = bodies.back();
      bodies.pop_back();
      return memory;
    }
    return ::operator new(size);
  }
  static void operator delete(void* memory, std::size_t size) {
    if (poolsOpen && size == sizeof(Http1ResponseBody) && exchangePool.bodies.size() < kPooledExchanges) {
      exchangePool.bodies.push_back(memory);
      return;
    }
    ::operator delete(memory);
  }

  std::optional<BufferedRead> readBuffered(std::size_t most) override {
    for (;;) {
      if (failure_) return BufferedRead{{}, false, failure_};
      AnswerParser& parser = *exchange_->parser;
      if (!parser.body.empty()) {
        std::string_view piece = parser.body.substr(0, std::max<std::size_t>(most, 1));
        parser.body.remove_prefix(piece.size());
        return BufferedRead{piece, false, std::nullopt};
      }
      if (parser.is_done()) {
        close();
        return BufferedRead{{}, true, std::nullopt};
      }
      if (!exchange_->buffer.empty()) {
        if (auto fed = exchange_->feed(); !fed) failure_ = fed.error();
        if (!parser.body.empty() || parser.is_done() || failure_) continue;
      }
      if (exchange_->peerClosed) {
        error_code ec;
        parser.put_eof(ec);
        if (ec) failure_ = net::Failure{net::Error::unexpectedEof};
        if (failure_ || parser.is_done()) continue;
      }
      return std::nullopt;
    }
  }

  asio::awaitable<BodyRead> readSome(std::span<char> into) override {
    for (;;) {
      if (auto got = readBuffered(into.size())) {
        if (!got->bytes.empty()) std::memcpy(into.data(), got->bytes.data(), got->bytes.size());
        co_return BodyRead{got->bytes.size(), got->end, std::move(got->failure)};
      }
      if (auto filled = co_await exchange_->fill(); !filled) failure_ = filled.error();
    }
  }

  const Headers& trailers() const override { return exchange_->trailers; }

  void close() override {
    if (exchange_->stream) exchange_->stream->close();
  }

 private:
  ExchangeHandle exchange_;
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
  if (!headers.has("Trailer")) return names;
  for (auto value : headers.values("Trailer")) {
    forEachListItem(value, " \t", [&](std::string_view item) { names.push_back(canonicalHeaderKey(item)); });
  }
  headers.remove("Trailer");
  return names;
}

// The head of an HTTP/1.1 request: request line, Host, the request's own headers,
// framing, and what this transport adds.
void appendHead(std::string& head, const OutboundRequest& request, bool viaForwardProxy,
                std::string_view proxyAuthorization, bool requestedGzip, bool protocolSwitch) {
  const url::Url& u = request.url;
  const bool hasBody = request.body && request.contentLength != 0;
  head.reserve(512);
  head.append(request.method).append(" ").append(viaForwardProxy ? u.toString() : u.requestUri());
  head.append(" HTTP/1.1\r\n");
  appendField(head, "Host", request.host.empty() ? std::string_view(u.host) : std::string_view(request.host));
  for (const auto& f : request.headers.fields()) {
    if (f.name == "Host" || f.name == "Content-Length" || f.name == "Transfer-Encoding" ||
        f.name == "Trailer" || f.name == "Connection" || (f.name == "User-Agent" && f.value.empty())) {
      continue;
    }
    appendField(head, f.name, f.value);
  }
  if (hasBody && request.contentLength > 0) {
    char digits[24];
    appendField(
        head, "Content-Length",
        std::string_view(digits,
                         std::to_chars(digits, digits + sizeof digits, request.contentLength).ptr - digits));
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
  if (!proxyAuthorization.empty()) appendField(head, "Proxy-Authorization", proxyAuthorization);
  if (requestedGzip) head.append("Accept-Encoding: gzip\r\n");
  head.append("\r\n");
}

// A chunk's size line: the size in hexadecimal and its line's end.
std::string_view chunkSizeLine(std::size_t size, std::array<char, 24>& into) {
  char* end = std::to_chars(into.data(), into.data() + into.size() - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {into.data(), static_cast<std::size_t>(end - into.data())};
}

// How a target is reached: the dial's target, and the address a plain connection goes to
// when the target is an address reached without a proxy.
struct Route {
  std::string scheme;
  std::string host;  // as in the URL, with its port
  net::DialTarget target;
  std::optional<tcp::endpoint> direct;
};

// The route of a URL's target, remembered for the few targets a thread meets most: the
// proxy settings are read once, so the choice does not change. A copy: the remembered
// ones change while a request waits.
Route routeOf(const url::Url& u) {
  constexpr std::size_t kRemembered = 8;
  thread_local std::array<Route, kRemembered> routes;
  thread_local std::size_t next = 0;
  for (const Route& r : routes) {
    if (r.host == u.host && r.scheme == u.scheme && !r.host.empty()) return r;
  }
  Route& r = routes[next];
  next = (next + 1) % kRemembered;
  r.scheme = u.scheme;
  r.host = u.host;
  r.target = net::DialTarget{u.scheme, u.hostname(), u.port()};
  if (r.target.port.empty()) r.target.port = u.scheme == "https" ? "443" : "80";
  r.direct.reset();
  if (u.scheme == "http" && net::proxyFor(net::ProxyEnvironment::fromProcess(), r.target).empty()) {
    r.direct = net::literalEndpoint(r.target.host, r.target.port);
  }
  return r;
}

// Announced trailers moved out of the headers, and a gzip answer decoded, for answers of
// both protocols.
void finishAnswer(ClientResponse& response, bool requestedGzip) {
  response.announcedTrailers = announcedTrailerNames(response.headers);
  if (response.upgraded) return;
  if (requestedGzip && equalsIgnoreCase(response.headers.get("Content-Encoding"), "gzip")) {
    response.headers.remove("Content-Encoding");
    response.headers.remove("Content-Length");
    response.contentLength = -1;
    response.body = makeGzipBody(std::move(response.body));
  }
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
  if (offset_ >= bytes_.size()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
  std::size_t n = std::min(into.size(), bytes_.size() - offset_);
  std::memcpy(into.data(), bytes_.data() + offset_, n);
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
  const Route route = routeOf(u);
  const net::DialTarget& target = route.target;
  ExchangeHandle exchange = takeExchange();
  Exchange& ex = *exchange;
  ex.host = target.host;
  ex.port = target.port;

  std::size_t headSent = 0;
  std::optional<net::Failure> sendFailure;
  const std::optional<tcp::endpoint>& direct = route.direct;
  if (direct) {
    // A plain connection to an address: the request's head goes out with the connect,
    // in one step.
    appendHead(ex.head, request, false, {}, requestedGzip, protocolSwitch);
    const asio::const_buffer head = asio::buffer(ex.head);
    net::LoopSocket socket(co_await asio::this_coro::executor);
    const net::DialSocketOptions options{settings_.dial.keepAlivePeriod, settings_.dial.connectTimeout};
    auto [ec, step, sent] =
        co_await socket.dial(*direct, options, std::span(&head, 1), asio::as_tuple(asio::use_awaitable));
    if (!ec && co_await isCancelled()) ec = asio::error::operation_aborted;
    if (ec && step != net::DialStep::send) {
      if (co_await isCancelled()) co_return fail(canceledFailure());
      co_return fail(net::connectFailure(*direct, step, ec));
    }
    auto stream = std::make_unique<net::TcpStream>(std::move(socket));
    ex.socket = stream->loopSocket();
    ex.stream = std::move(stream);
    if (ec) sendFailure = ex.writeFailure(ec);
    headSent = sent;
  } else {
    // HTTP/2 has no protocol switch: a request that asks for one is not offered it.
    std::optional<net::DialOptions> withoutH2;
    if (protocolSwitch) {
      withoutH2 = settings_.dial;
      std::erase(withoutH2->alpn, "h2");
    }
    auto dialed = co_await net::dial(target, withoutH2 ? *withoutH2 : settings_.dial);
    if (!dialed) {
      if (co_await isCancelled()) co_return fail(canceledFailure());
      co_return fail(dialed.error());
    }
    // The protocol is the one TLS agreed on; plain connections and proxies without a
    // tunnel carry HTTP/1.1.
    if (dialed->stream->negotiatedProtocol() == "h2" && !dialed->viaForwardProxy) {
      Http2ExchangeOptions options{ex.address(), requestedGzip, settings_.maxResponseHeaderBytes};
      RoundTripResult result =
          co_await roundTripHttp2(std::move(dialed->stream), request, std::move(options));
      if (result) finishAnswer(*result, requestedGzip);
      co_return result;
    }
    appendHead(ex.head, request, dialed->viaForwardProxy, dialed->proxyAuthorization, requestedGzip,
               protocolSwitch);
    ex.socket = dialed->stream->loopSocket();
    ex.stream = std::move(dialed->stream);
  }

  // One exchange in HTTP/1.1 over the connection, closed after the answer; the head is
  // in `ex.head`, its first `headSent` bytes sent already.
  const bool hasBody = request.body && request.contentLength != 0;
  if (sendFailure && !hasBody) co_return fail(std::move(*sendFailure));
  if (!sendFailure && headSent < ex.head.size()) {
    if (auto ec = co_await ex.stream->writeAll(std::string_view(ex.head).substr(headSent))) {
      co_return fail(ex.writeFailure(ec));
    }
  }

  // The head's fields view the bytes where they are read.
  ex.buffer.pinHead();
  const bool isHead = request.method == "HEAD";
  ex.newParser(isHead, settings_.maxResponseHeaderBytes);

  bool continueSeen = false;
  std::optional<platform::Event> continued;
  auto readFinalHead = [&] {
    return ex.readFinalHead(isHead, settings_.maxResponseHeaderBytes, continueSeen,
                            continued ? &*continued : nullptr);
  };

  bool uploadDone = false;
  if (!hasBody) {
    // Read here rather than in a coroutine of its own: the common case.
    int interim = 0;
    for (;;) {
      auto step = ex.headStep(isHead, settings_.maxResponseHeaderBytes, interim, continueSeen, nullptr);
      if (!step) co_return fail(step.error());
      if (*step == Exchange::HeadStep::complete) break;
      // A cancellation that came while a finished read waited to resume reaches no read.
      if (co_await isCancelled()) co_return fail(canceledFailure());
      auto [ec, n] = co_await ex.readMore();
      if (auto read = ex.took(ec, n); !read) co_return fail(read.error());
    }
  } else {
    const bool waitsForContinue = equalsIgnoreCase(request.headers.get("Expect"), "100-continue");
    // A body held in memory goes out as it stands: one gathered write of the whole
    // framing, which the socket usually takes at once; then there is nothing to race.
    const std::optional<std::string_view> whole = request.body->whole();
    const bool chunked = request.contentLength < 0;
    std::array<char, 24> sizeLine{};
    std::array<asio::const_buffer, 3> framed{};
    std::span<const asio::const_buffer> pieces;
    std::size_t sentAtOnce = 0;
    if (whole && !waitsForContinue && !sendFailure && ex.socket && !whole->empty()) {
      if (chunked) {
        framed = {asio::buffer(chunkSizeLine(whole->size(), sizeLine)), asio::buffer(*whole),
                  asio::buffer(std::string_view("\r\n0\r\n\r\n"))};
        pieces = framed;
      } else {
        framed[0] = asio::buffer(*whole);
        pieces = std::span(framed.data(), 1);
      }
      error_code ec;
      sentAtOnce = ex.socket->trySend(pieces, ec);
      if (ec) sendFailure = ex.writeFailure(ec);
      uploadDone = !ec && sentAtOnce == asio::buffer_size(pieces);
    }
    std::optional<net::Failure> uploadWriteFailure = std::move(sendFailure);
    if (uploadDone || uploadWriteFailure) {
      if (auto read = co_await readFinalHead(); !read) {
        const auto& code = read.error().code;
        const bool ended = code == net::Error::eof || code == net::Error::unexpectedEof;
        if (ended && uploadWriteFailure && uploadWriteFailure->osLevel())
          co_return fail(std::move(*uploadWriteFailure));
        co_return fail(read.error());
      }
    } else {
      // The body goes out while the answer is read: a target may answer (413, 401, ...)
      // before it has read the whole body and close, and that answer is the attempt's
      // answer. The race ends when the final head has arrived or reading it failed; the
      // sending, finished or not, then stops. It ends the race itself only when the body
      // cannot be read.
      continued.emplace(ex.stream->executor());
      auto sendBody = [&]() -> asio::awaitable<net::Failure> {
        // Cancelled, each branch still reports a value (the race ignores the loser's).
        co_await asio::this_coro::throw_if_cancelled(false);
        if (waitsForContinue && !continueSeen) {
          // Wait for the target's interim answer, but not for long.
          co_await continued->waitUntil(asio::steady_timer::clock_type::now() +
                                        settings_.expectContinueTimeout);
        }
        // The race may end while a finished read or write waits to resume: its
        // cancellation then reaches no operation, so it is looked for before each one.
        // send() writes unless stopped, and says whether the sending may go on.
        auto send = [&](std::span<const asio::const_buffer> out) -> asio::awaitable<bool> {
          const bool stop = co_await isCancelled();
          if (stop) co_return false;
          error_code ec = co_await ex.stream->writeAll(out);
          if (ec) uploadWriteFailure = ex.writeFailure(ec);
          co_return !ec;
        };
        if (!pieces.empty()) {
          // What the socket did not take at once of a body held in memory.
          const std::vector<asio::const_buffer> rest = net::detail::after(pieces, sentAtOnce);
          uploadDone = co_await send(rest);
        } else if (whole) {
          std::array<asio::const_buffer, 3> out{};
          std::size_t count = 0;
          if (chunked && !whole->empty()) out[count++] = asio::buffer(chunkSizeLine(whole->size(), sizeLine));
          if (!whole->empty()) out[count++] = asio::buffer(*whole);
          if (chunked)
            out[count++] = asio::buffer(std::string_view(whole->empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n"));
          uploadDone = co_await send(std::span(out.data(), count));
        } else {
          auto piece = std::make_unique_for_overwrite<char[]>(kBodyPiece + 2);
          for (;;) {
            const bool stop = co_await isCancelled();
            if (stop) co_return canceledFailure();
            auto [ec, n] = co_await request.body->readSome(std::span<char>(piece.get(), kBodyPiece));
            if (n > 0) {
              // Room for the chunk's closing CRLF after the bytes read, so that a chunk
              // goes out whole in one gathered write.
              std::string_view line;
              if (chunked) {
                piece[n] = '\r';
                piece[n + 1] = '\n';
                line = chunkSizeLine(n, sizeLine);
              }
              const asio::const_buffer out[] = {asio::buffer(line),
                                                asio::buffer(piece.get(), chunked ? n + 2 : n)};
              const bool sent = co_await send(out);
              if (!sent) break;
            }
            if (ec == asio::error::eof) {
              uploadDone = true;
              if (chunked) {
                const asio::const_buffer last[] = {asio::buffer(std::string_view("0\r\n\r\n"))};
                uploadDone = co_await send(last);
              }
              break;
            }
            if (ec) {
              if (ec == asio::error::operation_aborted) co_return canceledFailure();
              co_return net::Failure{ec, "http: request body", nullptr, ec.message()};
            }
          }
        }
        // Sent, or the target stopped taking it: the answer decides either way. A target
        // that answered and closed (and so reset the connection, with the body unread)
        // has left its answer in the receive queue, where the reader still finds it. Only
        // a cancellation ends this wait.
        const bool stop = co_await isCancelled();
        if (stop) co_return canceledFailure();
        asio::steady_timer parked(ex.stream->executor(), asio::steady_timer::time_point::max());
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
        if (ended && uploadWriteFailure && uploadWriteFailure->osLevel()) {
          co_return fail(std::move(*uploadWriteFailure));
        }
        co_return fail(read.error());
      }
    }
    if (ex.parser->status == 101 && !uploadDone)
      co_return fail(net::Failure{ClientError::switchedBeforeBody});
  }

  // The head's bytes stay; a body's after them may move.
  ex.buffer.pinHeadEnd();
  AnswerParser& parser = *ex.parser;
  ClientResponse response;
  response.status = parser.status;
  response.reason = std::move(parser.reason);
  response.headers = std::move(ex.headers);
  ex.headers = Headers();
  if (response.status == 101) {
    std::string rest(ex.buffer.data().data(), ex.buffer.size());
    // The views of the head must outlive the exchange: the answer keeps its own copy.
    Headers kept = response.headers;
    response.headers = std::move(kept);
    response.upgraded = std::make_unique<net::PrefixedStream>(std::move(ex.stream), std::move(rest));
    finishAnswer(response, requestedGzip);
    co_return std::move(response);
  }
  if (parser.chunked()) {
    response.contentLength = -1;
  } else if (auto length = parser.content_length()) {
    response.contentLength = static_cast<std::int64_t>(*length);
  } else if (isHead) {
    response.contentLength = parseDecimal(response.headers.get("Content-Length"));
  } else if (parser.is_done()) {
    response.contentLength = 0;
  }
  response.body = std::make_unique<Http1ResponseBody>(std::move(exchange));
  finishAnswer(response, requestedGzip);
  co_return std::move(response);
}

}  // namespace platform::http
