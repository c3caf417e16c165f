#include "platform/http/serving/request_body.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/awaitable.hpp"
#include "platform/http/server.hpp"

namespace platform::http::serving {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Read = std::pair<error_code, std::size_t>;

// A chunked body is read into the connection's buffer at least this much at a time, and
// at most as much as the reader asked for, within the largest read.
constexpr std::size_t kLeastChunkedRead = 4096;
constexpr std::size_t kSmallestWanted = 16 * 1024;
constexpr std::size_t kLargestRead = 64 * 1024;

}  // namespace

RequestBody::RequestBody(const Parts& parts, RequestParser& parser, const Request& request,
                         bool expectContinue)
    : parts_(parts),
      parser_(parser),
      chunked_(request.contentLength < 0),
      remaining_(request.contentLength > 0 ? static_cast<std::uint64_t>(request.contentLength) : 0),
      expectContinue_(expectContinue) {
  if (complete()) parts_.watch.bodySettled();
}

asio::awaitable<Read> RequestBody::readSome(std::span<char> into) {
  auto result = co_await read(into);
  if (result.first) parts_.watch.bodySettled();
  co_return result;
}

asio::awaitable<Read> RequestBody::read(std::span<char> into) {
  if (failure_) co_return Read{failure_, 0};
  if (complete()) co_return Read{error_code(asio::error::eof), 0};
  if (into.empty()) co_return Read{error_code{}, 0};
  if (expectContinue_) {
    // The client waits for this before it sends the body.
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer out = asio::buffer(kContinue);
    auto [ec, n] = co_await parts_.socket.write(std::span(&out, 1), kTuple);
    if (ec) {
      failure_ = ec;
      co_return Read{ec, 0};
    }
  }
  if (chunked_) co_return co_await readChunked(into);
  // A known length: the bytes that came with the head first, then straight from the
  // socket, never past the body's end (what follows is the next request's).
  into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_)));
  std::size_t got = 0;
  if (!parts_.buffer.empty()) {
    got = std::min(parts_.buffer.size(), into.size());
    std::memcpy(into.data(), parts_.buffer.data().data(), got);
    parts_.buffer.consume(got);
  } else if (!co_await receive(into, got)) {
    co_return Read{failure_, 0};
  }
  remaining_ -= got;
  co_return Read{error_code{}, got};
}

asio::awaitable<Read> RequestBody::readChunked(std::span<char> into) {
  for (;;) {
    parser_.bodyInto(into);
    if (!parts_.buffer.empty()) {
      // The parser sees at most a header block's worth at a time: a chunk header or a
      // trailer section it cannot finish within that is longer than the limit.
      std::span<char> data = parts_.buffer.data();
      const std::size_t slice = std::min(data.size(), kMaxHeaderBytes);
      error_code ec;
      const std::size_t used = parser_.feed(data.first(slice), ec);
      parts_.buffer.consume(used);
      const std::size_t got = into.size() - parser_.bodyRoom();
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        // Malformed chunk framing: the connection cannot go on.
        refuseMalformed(ec);
        co_return Read{failure_, got};
      }
      if (got > 0) co_return Read{error_code{}, got};
      if (parser_.is_done()) co_return Read{error_code(asio::error::eof), 0};
      if (used > 0) continue;
      if (slice == kMaxHeaderBytes) {
        refuseMalformed(bhttp::error::header_limit);
        co_return Read{failure_, 0};
      }
    }
    const std::size_t want = std::clamp(into.size(), kSmallestWanted, kLargestRead);
    std::span<char> room = parts_.buffer.prepare(kLeastChunkedRead, want);
    std::size_t got = 0;
    if (!co_await receive(room, got)) co_return Read{failure_, 0};
    parts_.buffer.commit(got);
  }
}

asio::awaitable<bool> RequestBody::receive(std::span<char> into, std::size_t& got) {
  parts_.loop.enter(parts_.conn, Phase::body);
  auto [ec, n] = co_await parts_.socket.readSome(into, kTuple);
  parts_.loop.leave(parts_.conn);
  if (parts_.conn.expired == Phase::body) {
    // The client let its body stall: the request ends as if the client had gone.
    parts_.socket.shutdown(tcp::socket::shutdown_both);
    failure_ = asio::error::operation_aborted;
    co_return false;
  }
  if (ec) {
    // A body cut short: the connection cannot go on.
    failure_ = ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec;
    co_return false;
  }
  got = n;
  co_return true;
}

void RequestBody::refuseMalformed(const error_code& ec) {
  failure_ = ec;
  if (isParseError(ec) || ec == bhttp::error::header_limit) {
    parts_.loop.refusedFramings.add();
    parts_.writer.refuseRequest();
  }
}

asio::awaitable<bool> drainBody(RequestBody& body) {
  constexpr std::size_t kScratch = 16 * 1024;
  auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  std::size_t total = 0;
  while (total <= kMaxBodyDrainBytes) {
    auto [ec, n] = co_await body.readSome(std::span<char>(scratch.get(), kScratch));
    total += n;
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
  co_return false;
}

}  // namespace platform::http::serving
