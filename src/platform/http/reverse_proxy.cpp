#include "platform/http/reverse_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/http/recovery.hpp"
#include "platform/http/status.hpp"
#include "platform/text/text.hpp"
#include "platform/text/time_format.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::size_t kCopyPiece = 32 * 1024;

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

// An empty string passes, which lets requests without an upgrade through the protocol check.
bool isPrintableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when a value of the header `name` holds `token`.
bool anyValueHoldsToken(const Headers& headers, std::string_view name, std::string_view token) {
  return std::any_of(headers.fields().begin(), headers.fields().end(), [&](const Headers::Field& f) {
    return equalsIgnoreCase(f.name, name) && headerValueHasToken(f.value, token);
  });
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalsIgnoreCase(a, b);
}

// One of the standard hop-by-hop names, told by its length first.
bool isHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2: return equalsIgnoreCase(name, kHopByHop[5]);
    case 7: return equalsIgnoreCase(name, kHopByHop[6]) || equalsIgnoreCase(name, kHopByHop[8]);
    case 10: return equalsIgnoreCase(name, kHopByHop[0]) || equalsIgnoreCase(name, kHopByHop[2]);
    case 16: return equalsIgnoreCase(name, kHopByHop[1]);
    case 17: return equalsIgnoreCase(name, kHopByHop[7]);
    case 18: return equalsIgnoreCase(name, kHopByHop[3]);
    case 19: return equalsIgnoreCase(name, kHopByHop[4]);
    default: return false;
  }
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.append(separator);
    out.append(n);
  }
  return out;
}

}  // namespace

std::string upgradeType(const Headers& headers) {
  if (!anyValueHoldsToken(headers, "Connection", "upgrade")) return {};
  return std::string(headers.get("Upgrade"));
}

void removeHopByHopHeaders(Headers& headers) {
  // The names that "Connection" lists are gathered (their fields go too) and sorted, and
  // every field is then looked up among them and the standard names in one pass: many
  // tokens and many fields cost their sum, not their product. A hash set would do on
  // average, but the names are the peer's choice and can be picked to share its buckets.
  // Lengths are compared first: they settle nearly every comparison. The few names of
  // the usual head stay in place; only a long list takes memory.
  constexpr std::size_t kInPlace = 8;
  std::array<std::string_view, kInPlace> few;
  std::size_t count = 0;
  std::vector<std::string_view> many;
  for (const auto& f : headers.fields()) {
    if (!sameName(f.name, "Connection")) continue;
    forEachListItem(f.value, " \t\r\n", [&](std::string_view token) {
      if (count < kInPlace) {
        few[count++] = token;
        return;
      }
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(token);
    });
  }
  if (count == 0) {
    headers.removeIf([](const Headers::Field& f) { return isHopByHop(f.name); });
    return;
  }
  std::span<std::string_view> named = many.empty() ? std::span(few.data(), count) : std::span(many);
  std::sort(named.begin(), named.end(), lessIgnoreCase);
  headers.removeIf([&](const Headers::Field& f) {
    return isHopByHop(f.name) || std::binary_search(named.begin(), named.end(), f.name, lessIgnoreCase);
  });
}

// Scans for the first character that forces a rebuild. In "a=%41" the escape at index 2 has both
// digits and is stepped over as three characters; in "a=%4" index 4 is already past the end, so
// the query is rebuilt.
std::string cleanQuery(std::string_view rawQuery) {
  for (std::size_t i = 0; i < rawQuery.size();) {
    char c = rawQuery[i];
    if (c == ';' ||
        (c == '%' && (i + 2 >= rawQuery.size() || !isHex(rawQuery[i + 1]) || !isHex(rawQuery[i + 2])))) {
      return url::encodeQuery(url::parseQuery(rawQuery));
    }
    i += c == '%' ? 3 : 1;
  }
  return std::string(rawQuery);
}

OutboundRequest makeOutboundRequest(const Request& inbound) {
  OutboundRequest out;
  out.method = inbound.method;
  out.host = inbound.host;
  out.headers = Headers::viewOf(inbound.headers);
  out.target = inbound.target;
  out.url.path = inbound.path;
  // The escaped form as received is kept only where it differs from the standard one.
  if (!inbound.rawPath.empty()) {
    out.url.rawPath = inbound.rawPath;
    if (out.url.escapedPath() == url::escapePath(out.url.path)) out.url.rawPath.clear();
  }
  out.url.rawQuery = inbound.rawQuery;
  if (inbound.contentLength != 0) {
    out.body = inbound.body;
    out.contentLength = inbound.contentLength;
  }
  return out;
}

// Parameters are cut off first, so "Text/Event-Stream; charset=utf-8" counts as well.
bool isEventStream(std::string_view contentType) {
  auto semicolon = contentType.find(';');
  std::string_view media = contentType.substr(0, semicolon);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return equalsIgnoreCase(media, "text/event-stream");
}

ReverseProxy::ReverseProxy(RewriteHook rewrite, std::shared_ptr<RoundTripper> transport,
                           ErrorHook errorHandler, TextOutput errorLog)
    : rewrite_(std::move(rewrite)),
      transport_(std::move(transport)),
      errorHandler_(std::move(errorHandler)),
      errorLog_(std::move(errorLog)) {}

asio::awaitable<void> ReverseProxy::serve(ResponseWriter& writer, Request& inbound) {
  return forward(writer, inbound);
}

asio::awaitable<void> ReverseProxy::forward(ResponseWriter& writer, Request& inbound) {
  // When the client leaves, whatever is in flight for it (a connect, a pause between
  // attempts, a read from the target) is cancelled, and the forwarding goes on to its end
  // with that: a client gone before the answer makes a failed attempt, one gone
  // mid-answer makes the abandoned answer.
  struct Watching {
    ClientWatch* watch;
    explicit Watching(ClientWatch* w) : watch(w) {
      if (watch) watch->arm();
    }
    ~Watching() {
      if (watch) watch->disarm();
    }
  } watching(inbound.clientWatch);
  // After a cancellation the remaining steps still run (to answer and log), with each
  // operation reporting the cancellation as an error instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);

  OutboundRequest out = makeOutboundRequest(inbound);
  std::string requestedProtocol = upgradeType(out.headers);
  if (!isPrintableAscii(requestedProtocol)) {
    errorHandler_(writer,
                  fmt::format("client tried to switch to invalid protocol {}", quote(requestedProtocol)));
    co_return;
  }
  removeHopByHopHeaders(out.headers);
  if (anyValueHoldsToken(inbound.headers, "Te", "trailers")) out.headers.setView("Te", "trailers");
  if (!requestedProtocol.empty()) {
    out.headers.setView("Connection", "Upgrade");
    out.headers.set("Upgrade", requestedProtocol);
  }
  out.headers.remove({"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"});
  out.url.rawQuery = cleanQuery(out.url.rawQuery);
  rewrite_(inbound, out);
  // An empty agent keeps the transport from sending one of its own.
  if (!out.headers.has("User-Agent")) out.headers.addView("User-Agent", "");

  RoundTripResult result = co_await transport_->RoundTrip(out);
  if (!result) {
    errorHandler_(writer, result.error().text());
    co_return;
  }
  ClientResponse& answer = *result;
  if (answer.status == 101) {
    co_await switchProtocols(writer, answer, requestedProtocol);
    co_return;
  }

  removeHopByHopHeaders(answer.headers);
  // The answer's names are in canonical form already; the writer keeps copies, since it
  // outlives the answer.
  Headers& answerHeaders = writer.header();
  answerHeaders.reserve(answerHeaders.size() + answer.headers.size() + 1);
  for (const auto& f : answer.headers.fields()) answerHeaders.addCanonical(f.name, f.value);
  if (!answer.announcedTrailers.empty())
    writer.header().add("Trailer", joined(answer.announcedTrailers, ", "));
  writer.writeHeader(answer.status);

  // Event streams and answers of unknown length reach the client piece by piece.
  const bool flushEach = isEventStream(answer.headers.get("Content-Type")) || answer.contentLength == -1;
  auto abandon = [&]() {
    answer.body->close();
    throw AbandonAnswer();
  };
  if (flushEach && co_await writer.flush()) abandon();
  // A short answer of known length needs no more room than its length (nor zeroed room).
  const std::size_t room =
      answer.contentLength >= 0
          ? std::clamp<std::size_t>(static_cast<std::size_t>(answer.contentLength), 1, kCopyPiece)
          : kCopyPiece;
  std::unique_ptr<char[]> piece;
  for (;;) {
    // Bytes that came already are written where they lie; a read that has to wait fills
    // a piece of our own.
    BodyRead read;
    std::string_view bytes;
    if (std::optional<BufferedRead> buffered = answer.body->readBuffered(room)) {
      bytes = buffered->bytes;
      read = BodyRead{bytes.size(), buffered->end, std::move(buffered->failure)};
    } else {
      if (!piece) piece = std::make_unique_for_overwrite<char[]>(room);
      read = co_await answer.body->readSome(std::span<char>(piece.get(), room));
      bytes = std::string_view(piece.get(), read.size);
    }
    if (!bytes.empty()) {
      if (!writer.writeWithoutWaiting(bytes) && co_await writer.write(bytes)) abandon();
      if (flushEach && co_await writer.flush()) abandon();
    }
    if (read.end) break;
    if (read.failure) {
      if (read.failure->code != asio::error::operation_aborted) {
        errorLog_(fmt::format("{} httputil: ReverseProxy read error during body copy: {}\n",
                              formatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"),
                              read.failure->text()));
      }
      abandon();
    }
  }
  for (const auto& f : answer.body->trailers().fields()) writer.trailers().add(f.name, f.value);
}

// The checks that can still be answered through the error hook come first. After takeOver()
// succeeds the server no longer answers on the connection, so later failures just close both
// sides.
asio::awaitable<void> ReverseProxy::switchProtocols(ResponseWriter& writer, ClientResponse& answer,
                                                    const std::string& requested) {
  std::string answered = upgradeType(answer.headers);
  if (!isPrintableAscii(answered)) {
    errorHandler_(writer, fmt::format("backend tried to switch to invalid protocol {}", quote(answered)));
    co_return;
  }
  // Case does not matter, so "WebSocket" matches "websocket". A target that names a protocol when
  // none was requested is turned away here.
  if (!equalsIgnoreCase(requested, answered)) {
    errorHandler_(writer, fmt::format("backend tried to switch protocol {} when {} was requested",
                                      quote(answered), quote(requested)));
    co_return;
  }
  auto client = writer.takeOver();
  if (!client) {
    errorHandler_(writer, "can't switch protocols: the connection cannot be taken over");
    co_return;
  }
  std::unique_ptr<net::Stream> target = std::move(answer.upgraded);

  // The head is written by hand because the server is out of the picture. The answer's headers go
  // out unstripped, as the client needs "Connection" and "Upgrade" to accept the switch.
  std::string head = fmt::format("HTTP/1.1 101 {}\r\n", reasonPhrase(101));
  auto addField = [&](const Headers::Field& f) {
    // A field that fails the check is left out; the switch itself goes on.
    if (isSafeHeaderValue(f.name) && isSafeHeaderValue(f.value))
      head.append(fmt::format("{}: {}\r\n", f.name, f.value));
  };
  // Headers set by earlier stages would otherwise be lost with the server's own answer.
  for (const auto& f : writer.header().fields()) addField(f);
  for (const auto& f : answer.headers.fields()) addField(f);
  head.append("\r\n");

  auto& socket = client->socket;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  // These bytes came ahead of what is still in the socket, so they must reach the target before
  // the relay starts reading.
  if (!ec && !client->buffered.empty()) ec = co_await target->writeAll(client->buffered);
  if (!ec) {
    // Captures live in the closure object, not in the coroutine, so both lambdas are named locals
    // that outlast the wait below.
    auto toTarget = [&]() -> asio::awaitable<void> {
      char buf[kCopyPiece];
      for (;;) {
        auto [rec, got] =
            co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // What was read goes out before the read error ends the loop.
        if (got > 0 && co_await target->writeAll(std::string_view(buf, got))) co_return;
        if (rec) co_return;
      }
    };
    auto toClient = [&]() -> asio::awaitable<void> {
      char buf[kCopyPiece];
      for (;;) {
        auto [rec, got] = co_await target->readSome(buf);
        if (got > 0) {
          auto [wec, w] =
              co_await asio::async_write(socket, asio::buffer(buf, got), asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
        if (rec) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // The first direction to finish cancels the other, so an end on either side ends the session.
    // The operator waits for a success, meaning a normal return, which is why both loops return on
    // errors instead of throwing.
    co_await (toTarget() || toClient());
  }
  // Also reached when the head or the buffered bytes could not be sent. `client` keeps its
  // ConnectionEnd until this coroutine is done, so its hold on the after-work lasts until both
  // sides are closed.
  target->close();
  error_code ignored;
  // The error is dropped because the peer may have ended the connection already.
  socket.close(ignored);
}

}  // namespace platform::http
