#include "platform/websocket/handshake.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/fault.hpp"
#include "platform/http/status.hpp"
#include "platform/net/address.hpp"
#include "platform/net/prefixed_stream.hpp"
#include "platform/net/tcp_stream.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/text/text.hpp"
#include "platform/random.hpp"
#include "platform/url.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The whole dial, from the first connect to the last byte of the target's answer.
constexpr auto kDialLimit = std::chrono::seconds(200);
// A handshake answer is a status line and a few headers: read a little at a time, up to
// a bound.
constexpr std::size_t kAnswerRead = 1024;
constexpr std::size_t kMaxAnswerHead = 1 << 20;

// The SHA-1 digest of `data` (FIPS 180-4), which the accept key is derived with. Written
// here, so that a plain handshake sets up no cryptographic library.
std::array<unsigned char, 20> sha1Digest(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto rotate = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  auto block = [&](const unsigned char* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotate(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rotate(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 64 * 64;
  for (std::size_t i = 0; i < whole; i += 64) block(bytes + i);
  // The rest, a one bit, zeros and the length in bits fill one or two last blocks.
  unsigned char last[128] = {};
  const std::size_t rest = data.size() - whole;
  if (rest > 0) std::memcpy(last, bytes + whole, rest);
  last[rest] = 0x80;
  const std::size_t lastSize = rest + 9 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) last[lastSize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t i = 0; i < lastSize; i += 64) block(last + i);
  std::array<unsigned char, 20> digest;
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// True when any value of the header holds the token.
bool hasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.values(name)) {
    if (http::headerValueHasToken(value, token)) return true;
  }
  return false;
}

// "local->remote" for failure texts, or empty when the socket cannot say.
std::string endpointsOf(const tcp::socket& socket) {
  error_code localError, remoteError;
  tcp::endpoint local = socket.local_endpoint(localError);
  tcp::endpoint remote = socket.remote_endpoint(remoteError);
  if (localError || remoteError) return {};
  return net::endpointText(local) + "->" + net::endpointText(remote);
}

// Finds the TCP socket under a plain or a TLS stream. Any other kind of stream gives an empty
// text, and failure texts then go without addresses.
std::string endpointsOf(net::Stream& stream) {
  if (auto* plain = dynamic_cast<net::TcpStream*>(&stream)) return endpointsOf(plain->socket());
  if (auto* tls = dynamic_cast<net::TlsStream<tcp::socket>*>(&stream)) {
    return endpointsOf(tls->tls().next_layer());
  }
  return {};
}

// Needs a writer that still owns its connection, so upgrade() calls it only before a takeover or
// after one that failed. The outcome of the body's write is not looked at: the caller gets
// `reason` either way.
asio::awaitable<UpgradeResult> refuse(http::ResponseWriter& writer, int status, Error reason) {
  http::Headers& header = writer.header();
  // A length set earlier by the handler would not fit the short body written below.
  header.remove("Content-Length");
  header.set("Sec-Websocket-Version", "13");
  header.set("Content-Type", "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  writer.writeHeader(status);
  const std::string body = std::string(http::reasonPhrase(status)) + "\n";
  co_await writer.write(body);
  co_return net::Failure{reason};
}

// Parses a response head (status line and header lines, without the blank line ending
// it). Lines may end in CRLF or a bare LF.
bool parseAnswerHead(std::string_view head, int& status, http::Headers& headers) {
  bool first = true;
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    // The caller cuts the head at the last line's LF, so that line arrives without one: the search
    // gives npos and substr() takes the rest. Its CR, if it had one, is still there and is
    // stripped below.
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 101 Switching Protocols"
      if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return false;
      // The length check above guarantees these characters: in "HTTP/1.1 101" the space is at
      // index 8 and the code at 9 to 11.
      std::string_view code = line.substr(9, 3);
      // A longer code such as "1010" is refused here, while a status line that stops right after
      // its three digits passes.
      if (line.size() > 12 && line[12] != ' ') return false;
      status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') return false;
        status = status * 10 + (c - '0');
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    // Refuses "Name : value" with a blank before the colon, and also a folded line, which starts
    // with a blank.
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    headers.add(name, trim(line.substr(colon + 1), " \t"));
  }
  // `first` is still set when the head was empty, and a head without a status line is no answer.
  return !first;
}

// Bytes read past the answer's head: the first frames from the target.
using Exchange = boost::system::result<std::string, net::Failure>;

// Sends the handshake request and reads the answer's head.
asio::awaitable<Exchange> exchange(net::Stream& stream, const std::string& request, const std::string& key,
                                   const std::string& endpoints) {
  const std::string label = endpoints.empty() ? " tcp" : " tcp " + endpoints;
  if (error_code ec = co_await stream.writeAll(request)) {
    co_return net::syscallFailure("write" + label, "write", ec);
  }
  std::string buffer;
  std::size_t headEnd = std::string::npos;
  std::size_t bodyStart = 0;
  while (headEnd == std::string::npos) {
    if (buffer.size() >= kMaxAnswerHead) {
      co_return net::Failure{Error::badHandshake};
    }
    const std::size_t had = buffer.size();
    buffer.resize(had + kAnswerRead);
    auto [ec, n] = co_await stream.readSome(std::span<char>(buffer.data() + had, kAnswerRead));
    buffer.resize(had + n);
    if (ec == asio::error::eof) {
      co_return net::Failure{buffer.empty() ? net::Error::eof : net::Error::unexpectedEof};
    }
    if (ec) co_return net::syscallFailure("read" + label, "read", ec);
    // The head ends at the first empty line, CRLF or bare LF.
    const std::size_t from = had >= 3 ? had - 3 : 0;
    for (std::size_t i = buffer.find('\n', from); i != std::string::npos; i = buffer.find('\n', i + 1)) {
      if (i + 1 < buffer.size() && buffer[i + 1] == '\n') {
        headEnd = i, bodyStart = i + 2;
        break;
      }
      if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') {
        headEnd = i, bodyStart = i + 3;
        break;
      }
    }
  }
  int status = 0;
  http::Headers answer;
  if (!parseAnswerHead(std::string_view(buffer).substr(0, headEnd), status, answer) || status != 101 ||
      !hasToken(answer, "Upgrade", "websocket") || !hasToken(answer, "Connection", "upgrade") ||
      answer.get("Sec-Websocket-Accept") != acceptKey(key)) {
    co_return net::Failure{Error::badHandshake};
  }
  co_return buffer.substr(bodyStart);
}

ClientDialResult dialFailure(net::Failure failure) {
  return ClientDialResult(boost::system::in_place_error, std::move(failure));
}

asio::awaitable<ClientDialResult> dialSteps(std::string_view rawUrl, const http::Headers& headers,
                                            const net::ProxyEnvironment& proxies) {
  const Clock::time_point start = Clock::now();
  auto parsed = url::parse(rawUrl);
  if (!parsed) co_return dialFailure(net::Failure{Error::invalidUrl, {}, nullptr, parsed.error().message});
  const url::Url& u = *parsed;
  if ((u.scheme != "ws" && u.scheme != "wss") || u.hasUser) {
    co_return dialFailure(net::Failure{Error::malformedUrl});
  }

  std::string host = u.host;
  bool hostGiven = false;
  for (const http::Headers::Field& field : headers.fields()) {
    if (http::equalsIgnoreCase(field.name, "Host")) {
      if (!hostGiven) host = field.value;
      hostGiven = true;
      continue;
    }
    // The handshake's own headers; a second copy would make the target refuse it.
    for (std::string_view own : {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                                 "Sec-Websocket-Extensions"}) {
      if (http::equalsIgnoreCase(field.name, own)) {
        co_return dialFailure(net::Failure{Error::duplicateHeader, {}, nullptr, field.name});
      }
    }
  }

  unsigned char nonce[16];
  if (!systemRandomBytes(nonce, sizeof nonce)) {
    co_return dialFailure(net::Failure{Error::noRandomBytes});
  }
  const std::string key = base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));

  std::string request = "GET " + u.requestUri() + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const http::Headers::Field& field : headers.fields()) {
    if (http::equalsIgnoreCase(field.name, "Host")) continue;
    request.append(field.name).append(": ").append(field.value).append("\r\n");
  }
  request.append("\r\n");

  net::DialOptions options;
  options.webSocketProxyRules = true;
  options.overallTimeout = kDialLimit;
  const std::string port = !u.port().empty() ? u.port() : u.scheme == "wss" ? "443" : "80";
  // Arguments of awaited calls are named: GCC 12 mishandles the lifetime of temporaries
  // bound to reference parameters across a suspension.
  const net::DialTarget target{u.scheme, u.hostname(), port};
  net::DialResult dialed = co_await net::dial(target, options, proxies);
  if (!dialed) co_return dialFailure(dialed.error());
  std::unique_ptr<net::Stream> stream = std::move(dialed->stream);
  const std::string endpoints = endpointsOf(*stream);

  // The handshake gets what the connection left of the dial's time.
  const Clock::duration left = kDialLimit - (Clock::now() - start);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::max(left, Clock::duration::zero()));
  auto [order, thrown, exchanged, timerError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, exchange(*stream, request, key, endpoints), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && !timerError) {
    stream->close();
    co_return dialFailure(
        net::Failure{net::Error::ioTimeout, "read tcp" + (endpoints.empty() ? "" : " " + endpoints)});
  }
  if (thrown) {
    stream->close();
    co_return dialFailure(net::Failure{Error::handshakeFault, {}, nullptr, faultText(thrown)});
  }
  if (!exchanged) {
    stream->close();
    co_return dialFailure(exchanged.error());
  }
  if (!exchanged->empty()) {
    stream = std::make_unique<net::PrefixedStream>(std::move(stream), std::move(*exchanged));
  }
  co_return std::make_unique<MessageStream>(std::move(stream), Role::client, endpoints);
}

}  // namespace

std::string acceptKey(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  const std::array<unsigned char, 20> digest = sha1Digest(text);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// On each failure an answer has been attempted or the connection closed, so the caller has nothing
// more to send. A POST that also lacks the Connection token gets 400, not 405, because the token
// is checked first.
asio::awaitable<UpgradeResult> upgrade(http::ResponseWriter& writer, const http::Request& request) {
  // The first rule the request breaks decides the answer.
  const http::Headers& h = request.headers;
  int status = 0;
  Error reason{};
  if (!hasToken(h, "Connection", "upgrade")) {
    status = 400;
    reason = Error::noConnectionToken;
  } else if (!hasToken(h, "Upgrade", "websocket")) {
    status = 400;
    reason = Error::noUpgradeToken;
  } else if (request.method != "GET") {
    status = 405;
    reason = Error::notGet;
  } else if (!hasToken(h, "Sec-Websocket-Version", "13")) {
    status = 400;
    reason = Error::unsupportedVersion;
  } else if (h.get("Sec-Websocket-Key").empty()) {
    status = 400;
    reason = Error::missingKey;
  }
  if (status != 0) co_return co_await refuse(writer, status, reason);
  // Copied before the takeover, so that the answer does not depend on the request's headers
  // afterwards.
  const std::string key(h.get("Sec-Websocket-Key"));

  std::optional<http::TakenOverConnection> taken = writer.takeOver();
  if (!taken) co_return co_await refuse(writer, 500, Error::cannotTakeOver);
  error_code ignored;
  if (!taken->buffered.empty()) {
    // Frames sent before our answer come from a client that did not wait for it; what
    // they mean to it cannot be known.
    taken->socket.close(ignored);
    co_return net::Failure{Error::dataBeforeHandshake};
  }

  // Has to be read before the next line moves the socket away.
  std::string endpoints = endpointsOf(taken->socket);
  auto stream = std::make_unique<net::TcpStream>(std::move(taken->socket));
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  // The answer is written out before a MessageStream exists, so no frame can get ahead of it.
  if (error_code ec = co_await stream->writeAll(answer)) {
    stream->close();
    co_return net::syscallFailure(endpoints.empty() ? "write tcp" : "write tcp " + endpoints, "write", ec);
  }
  auto connection = std::make_unique<MessageStream>(std::move(stream), Role::server, std::move(endpoints));
  // Until this point `taken` holds the end marker, so the early returns above let go of it when
  // this coroutine ends.
  connection->holdUntilDestroyed(std::move(taken->end));
  co_return std::move(connection);
}

asio::awaitable<ClientDialResult> dial(std::string_view url, const http::Headers& headers,
                                       const net::ProxyEnvironment& proxies) {
  // Cancellation comes back as a failure, never as an exception out of a later await.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  // The setting is shared by the whole chain of awaiting coroutines, not just this one, which is
  // why the caller's value is saved above and put back after the dial.
  co_await asio::this_coro::throw_if_cancelled(false);
  ClientDialResult result = co_await dialSteps(url, headers, proxies);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

asio::awaitable<ClientDialResult> dial(std::string_view url, const http::Headers& headers) {
  return dial(url, headers, net::ProxyEnvironment::fromProcess());
}

}  // namespace platform::websocket
