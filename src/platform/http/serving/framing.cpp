/*
 * Turns what a handler writes into HTTP/1.x answer bytes, and sends the short refusals the server
 * gives itself. Body bytes gather in held_ until the answer ends, is flushed or outgrows the
 * limit; commit() then settles the framing and puts the head into pending_, frameBody() adds the
 * body behind it, and send() passes pending_ to the socket. Each request needs reset() first, then
 * the handler's calls, then finish(), after which the caller sends pending() and reports through
 * sent(). A failed send stays in failure_, so later writes return that error and the connection
 * closes.
 */
#include "platform/http/serving/framing.hpp"

#include <charconv>
#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/awaitable.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/serving/connection.hpp"
#include "platform/http/status.hpp"
#include "platform/text/time_format.hpp"

namespace platform::http::serving {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Body bytes held back before the status line goes out, so that a short answer gets a
// Content-Length instead of chunked framing.
constexpr std::size_t kBufferBeforeCommit = 4096;
// Bytes collected before they are handed to the socket once the answer has begun.
constexpr std::size_t kWriteBuffer = 4096;

// A field that fails the check is dropped whole and without notice; the rest of the head still
// goes out.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || !isSafeHeaderValue(name) || !isSafeHeaderValue(value)) return;
  out.append(name).append(": ", 2).append(value).append("\r\n", 2);
}

// "HTTP/1.1 <status> <reason>" and the line's end.
void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out.push_back(' ');
  out.append(reasonPhrase(status)).append("\r\n");
}

// Eighteen digits at most, so the sum cannot overflow a 64-bit size. On failure `out` keeps its
// value, and commit() goes on to another framing.
bool parseLength(std::string_view text, std::size_t& out) {
  if (text.empty() || text.size() > 18) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

// The body of an error answer: "<status> <reason>".
std::string statusText(int status) {
  std::string text;
  char digits[12];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  text.push_back(' ');
  text.append(reasonPhrase(status));
  return text;
}

}  // namespace

// The reference is to a per-thread string that a call in a later second overwrites, so copy it if
// it must last.
const std::string& httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    const std::tm tm = utcTime(now);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

void ConnectionWriter::reset(const Request& request, bool keepAlive) {
  isHead_ = request.method == "HEAD";
  http10_ = request.versionMajor == 1 && request.versionMinor == 0;
  closeAfter_ = !keepAlive;
  header_.clear();
  trailers_.clear();
  status_ = 200;
  statusFixed_ = committed_ = takenOver_ = abandoned_ = refused_ = false;
  end_.reset();
  framing_ = Framing::none;
  declaredLength_ = bodySize_ = 0;
  held_.clear();
  pending_.clear();
  failure_ = {};
}

// Does not fix the status: 404 followed by 500 leaves 500, until a write or commit settles it.
void ConnectionWriter::writeHeader(int status) {
  if (status <= 0 || status == status_ || refused_) return;
  if (statusFixed_) {
    debugPrint(
        fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                    status_, status));
    return;
  }
  status_ = status;
}

error_code ConnectionWriter::unusable() const {
  if (failure_) return failure_;
  if (takenOver_ || abandoned_ || refused_) return asio::error::not_connected;
  return {};
}

// The order matters: commit() chooses the framing that frameBody() follows, and puts the head in
// front of the body.
void ConnectionWriter::commitHeld(bool complete) {
  commit(complete);
  frameBody(held_);
  held_.clear();
}

asio::awaitable<error_code> ConnectionWriter::write(std::string_view data) {
  if (auto ec = unusable()) co_return ec;
  // The status is fixed by the first write, even when its bytes are still held back.
  statusFixed_ = true;
  if (data.empty()) co_return error_code{};
  if (!committed_) {
    // Counted for HEAD too, though nothing is held, so that commit() can still announce the
    // length. Otherwise 4096 bytes in total stay held and one more commits the answer.
    bodySize_ += data.size();
    if (bodyAllowed()) held_.append(data);
    if (held_.size() <= kBufferBeforeCommit) co_return error_code{};
    commitHeld(false);
    co_return co_await send();
  }
  if (framing_ == Framing::length && bodySize_ + data.size() > declaredLength_) {
    // Never send more than was announced: the client would read it as the next answer.
    data = data.substr(0, declaredLength_ > bodySize_ ? declaredLength_ - bodySize_ : 0);
    // With 10 bytes announced and 8 written, a write of 5 sends 2 and returns message_size; the
    // next one sends no body bytes and returns the same error.
    bodySize_ += data.size();
    frameBody(data);
    auto ec = co_await send();
    co_return ec ? ec : error_code(asio::error::message_size);
  }
  bodySize_ += data.size();
  frameBody(data);
  if (pending_.size() >= kWriteBuffer) co_return co_await send();
  co_return error_code{};
}

// False means that nothing was taken or changed, so the same data can go to write(). True means
// only that it was buffered; a socket error shows up later.
bool ConnectionWriter::writeWithoutWaiting(std::string_view data) {
  if (unusable()) return false;
  if (!committed_) {
    if (bodyAllowed() && held_.size() + data.size() > kBufferBeforeCommit) return false;
    statusFixed_ = true;
    bodySize_ += data.size();
    if (bodyAllowed()) held_.append(data);
    return true;
  }
  // A chunk adds at most its size line and line end.
  constexpr std::size_t kChunkFraming = 20;
  if (framing_ == Framing::length && bodySize_ + data.size() > declaredLength_) return false;
  // The 20 covers 16 hex digits and two line ends. With pending_ empty, 4075 bytes are accepted
  // and 4076 refused.
  if (pending_.size() + data.size() + kChunkFraming >= kWriteBuffer) return false;
  statusFixed_ = true;
  bodySize_ += data.size();
  frameBody(data);
  return true;
}

asio::awaitable<error_code> ConnectionWriter::flush() {
  if (auto ec = unusable()) co_return ec;
  // The body may still grow, so its length cannot be worked out here: without a declared one, the
  // answer becomes chunked or, for HTTP/1.0, ends with the connection.
  if (!committed_) commitHeld(false);
  co_return co_await send();
}

std::optional<TakenOverConnection> ConnectionWriter::takeOver() {
  if (statusFixed_ || takenOver_ || abandoned_) return std::nullopt;
  takenOver_ = true;
  // Must come before the socket is moved out below, while the pending wait can still be cancelled
  // on it.
  watch_.stop();
  auto end = std::make_shared<ConnectionEnd>();
  end_ = end;
  // The block itself stays: the request's fields still view it.
  return TakenOverConnection{std::move(socket_.asio()), buffer_.takeUnread(), std::move(end)};
}

// When false is returned, `work` is dropped without being run; serveConnection then counts the
// connection as closed itself.
bool ConnectionWriter::runWhenTakenOverConnectionEnds(std::function<void()> work) {
  auto end = end_.lock();
  if (!end) return false;
  end->add(std::move(work));
  return true;
}

void ConnectionWriter::abandon() {
  abandoned_ = true;
  closeAfter_ = true;
}

// The text waits in held_ until finish() commits it as a complete body, which is why the handler's
// Content-Length has to go first. Later writes by the handler fail in unusable() and cannot mix
// with it.
void ConnectionWriter::refuseRequest() {
  closeAfter_ = true;
  if (statusFixed_) return;
  refused_ = true;
  statusFixed_ = true;
  status_ = 400;
  header_.remove("Content-Length");
  header_.setView("Content-Type", "text/plain; charset=utf-8");
  held_ = statusText(status_);
  bodySize_ = held_.size();
}

void ConnectionWriter::finish() {
  if (takenOver_ || failure_) return;
  // A refusal wins over abandon(): if the handler throws after its body read failed, the client
  // still gets the 400.
  if (abandoned_ && !refused_) {
    // What was written goes out as it stands, without the end of its framing; the
    // connection is then closed.
    if (statusFixed_ && !committed_) commitHeld(false);
    if (!statusFixed_) pending_.clear();
    return;
  }
  if (!committed_) commitHeld(true);
  if (framing_ == Framing::chunked) {
    // The zero-size chunk ends the body, the trailers follow, and a blank line ends the message.
    // Trailers set after the head was committed are sent only if chunked framing was chosen.
    pending_.append("0\r\n");
    for (const auto& f : trailers_.fields()) appendField(pending_, f.name, f.value);
    pending_.append("\r\n");
  } else if (framing_ == Framing::length && bodySize_ < declaredLength_) {
    // Fewer bytes than announced: only closing the connection tells the client.
    closeAfter_ = true;
  }
}

void ConnectionWriter::sent(const error_code& ec) {
  pending_.clear();
  if (ec) {
    failure_ = ec;
    closeAfter_ = true;
  }
}

// `complete` says that held_ is the whole body, so its size can be announced.
void ConnectionWriter::commit(bool complete) {
  committed_ = true;
  statusFixed_ = true;
  // The framing is decided below, and a handler's own value could contradict it.
  header_.remove("Transfer-Encoding");
  // What the framing depends on, in one pass over the fields.
  std::string_view declared;
  bool hasLength = false, hasTrailer = false, hasDate = false, hasConnection = false, connectionClose = false;
  for (const auto& f : header_.fields()) {
    switch (f.name.size()) {
      case 4: hasDate = hasDate || equalsIgnoreCase(f.name, "Date"); break;
      case 7: hasTrailer = hasTrailer || equalsIgnoreCase(f.name, "Trailer"); break;
      case 10:
        if (!hasConnection && equalsIgnoreCase(f.name, "Connection")) {
          hasConnection = true;
          connectionClose = headerValueHasToken(f.value, "close");
        }
        break;
      case 14:
        if (!hasLength && equalsIgnoreCase(f.name, "Content-Length")) {
          hasLength = true;
          // A view into header_, so it has to be read before the branches below change that field.
          declared = f.value;
        }
        break;
      default: break;
    }
  }
  const bool hasTrailers = !trailers_.empty() || hasTrailer;
  char digits[24];
  auto setLength = [&](std::size_t n) {
    header_.set("Content-Length",
                std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  };
  if (!statusAllowsBody()) {
    framing_ = Framing::none;
    // A 304 may carry the length that the full answer would have had.
    if (status_ != 304) header_.remove("Content-Length");
  } else if (isHead_) {
    framing_ = Framing::none;
    // A size of zero is not announced, since a handler may skip the body for HEAD.
    if (declared.empty() && complete && bodySize_ > 0) setLength(bodySize_);
  } else if (!declared.empty() && parseLength(declared, declaredLength_)) {
    framing_ = Framing::length;
  } else if (complete && !hasTrailers) {
    // A finished 11-byte body without trailers gets "Content-Length: 11". An unparsable declared
    // length also ends up here and is replaced.
    setLength(bodySize_);
    declaredLength_ = bodySize_;
    framing_ = Framing::length;
  } else if (!http10_) {
    header_.remove("Content-Length");
    framing_ = Framing::chunked;
  } else {
    // HTTP/1.0 has no chunked coding, so closing the connection marks the end of the body.
    header_.remove("Content-Length");
    framing_ = Framing::closeDelimited;
    closeAfter_ = true;
  }
  if (connectionClose) closeAfter_ = true;

  pending_.reserve(256 + header_.size() * 32);
  appendStatusLine(pending_, status_);
  for (const auto& f : header_.fields()) appendField(pending_, f.name, f.value);
  if (!hasDate) appendField(pending_, "Date", httpDate());
  if (framing_ == Framing::chunked) pending_.append("Transfer-Encoding: chunked\r\n");
  // Comes after the framing choice, which may itself set closeAfter_. HTTP/1.1 stays open by
  // default, so keep-alive is spelled out only for 1.0.
  if (closeAfter_ && !hasConnection) {
    pending_.append("Connection: close\r\n");
  } else if (!closeAfter_ && http10_ && !hasConnection) {
    pending_.append("Connection: keep-alive\r\n");
  }
  pending_.append("\r\n");
}

void ConnectionWriter::frameBody(std::string_view data) {
  // An empty chunk would read as the end of the body, so empty data must stop here. With chunked
  // framing, 26 bytes go out behind the size line "1a".
  if (data.empty() || !bodyAllowed()) return;
  if (framing_ == Framing::chunked) {
    char digits[20];
    pending_.append(digits, std::to_chars(digits, digits + sizeof digits, data.size(), 16).ptr);
    pending_.append("\r\n");
    pending_.append(data);
    pending_.append("\r\n");
  } else if (framing_ != Framing::none) {
    pending_.append(data);
  }
}

asio::awaitable<error_code> ConnectionWriter::send() {
  if (pending_.empty()) co_return error_code{};
  // The socket reads straight from pending_, so nothing may append to it until the write
  // completes.
  const asio::const_buffer out = asio::buffer(pending_);
  auto [ec, n] = co_await socket_.write(std::span(&out, 1), kTuple);
  sent(ec);
  co_return ec;
}

asio::awaitable<void> lingeringClose(net::LoopSocket& socket) {
  using namespace asio::experimental::awaitable_operators;
  socket.shutdown(tcp::socket::shutdown_send);
  auto drain = [&]() -> asio::awaitable<void> {
    char scratch[4096];
    std::size_t total = 0;
    // Draining ends at an error or end of stream, after about 64 KiB, or when the timer below
    // fires, so a peer that keeps sending cannot hold the connection open.
    while (total < 64 * 1024) {
      auto [ec, n] = co_await socket.readSome(scratch, kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(socket.get_executor(), 500ms);
  co_await (drain() || timer.async_wait(kTuple));
  socket.close();
}

// Bypasses ConnectionWriter, so it also works before a request has been parsed. No length is sent,
// as the close ends the body, and a failed write still leads to the close.
asio::awaitable<void> writeErrorAndClose(net::LoopSocket& socket, int status) {
  const std::string text = statusText(status);
  std::string answer =
      "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  const asio::const_buffer out = asio::buffer(answer);
  co_await socket.write(std::span(&out, 1), kTuple);
  co_await lingeringClose(socket);
}

}  // namespace platform::http::serving
