#include "platform/http/server.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/status.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Body bytes held back before the status line goes out, so that a short answer gets a
// Content-Length instead of chunked framing.
constexpr std::size_t kBufferBeforeCommit = 4096;
// Bytes collected before they are handed to the socket once the answer has begun.
constexpr std::size_t kWriteBuffer = 4096;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// The Date header value, made at most once per second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || cached.empty()) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

std::string formatPeer(const tcp::socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), ep.port());
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

// Shuts the sending side and reads what the peer still sends for a short while before
// closing, so that unread request bytes do not make the kernel reset the connection and
// destroy the answer before the client has read it.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> asio::awaitable<void> {
    char scratch[4096];
    std::size_t total = 0;
    while (total < 64 * 1024) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
      total += n;
    }
  };
  asio::steady_timer timer(socket.get_executor(), 500ms);
  co_await (drain() || timer.async_wait(kTuple));
  socket.close(ignored);
}

asio::awaitable<void> writeErrorAndClose(tcp::socket& socket, int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  std::string answer = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      text, text);
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  co_await lingeringClose(socket);
}

// Watches, while a handler works for a client, whether that client goes away: once the
// request body has been read, a readable socket that yields end of stream (or an error)
// means the client has left. Bytes that arrive instead (a pipelined request) end the
// watch without a verdict.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& socket) : socket_(socket) {}

  void bodySettled() {
    settled_ = true;
    if (bodyTimer_) bodyTimer_->cancel();
  }

  // Called before the socket is taken over: a pending wait on it must not stay behind.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    if (waiting_) socket_.cancel(ignored);
  }

  asio::awaitable<void> wait() {
    if (!settled_) {
      bodyTimer_.emplace(socket_.get_executor(), asio::steady_timer::time_point::max());
      co_await bodyTimer_->async_wait(kTuple);
      bodyTimer_.reset();
      // Cancelled by the caller's race before the body was read.
      if (!settled_) co_return;
    }
    for (;;) {
      if (stopped_) co_return co_await park();
      waiting_ = true;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      waiting_ = false;
      if (ec == asio::error::operation_aborted) {
        if (stopped_) co_await park();
        co_return;
      }
      if (ec) co_return;
      char byte;
      ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return;
      }
      co_return co_await park();
    }
  }

 private:
  // Never completes until the caller's race cancels it.
  asio::awaitable<void> park() {
    asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  tcp::socket& socket_;
  std::optional<asio::steady_timer> bodyTimer_;
  bool settled_ = false;
  bool stopped_ = false;
  bool waiting_ = false;
};

class ParserBody final : public Body {
 public:
  ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
             bool expectContinue, ClientWatch& watch)
      : socket_(socket), buffer_(buffer), parser_(parser), expectContinue_(expectContinue), watch_(watch) {
    if (parser_.is_done()) watch_.bodySettled();
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
    auto result = co_await readFromParser(into);
    if (result.first) watch_.bodySettled();
    co_return result;
  }

  bool complete() const { return parser_.is_done(); }
  bool failed() const { return static_cast<bool>(failure_); }
  // True when the client still waits for "100 Continue" and so never sent the body.
  bool bodyNeverAsked() const { return expectContinue_; }

 private:
  asio::awaitable<std::pair<error_code, std::size_t>> readFromParser(std::span<char> into) {
    if (failure_) co_return std::pair{failure_, std::size_t{0}};
    if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    if (into.empty()) co_return std::pair{error_code{}, std::size_t{0}};
    if (expectContinue_) {
      // The client waits for this before it sends the body.
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (ec) {
        failure_ = ec;
        co_return std::pair{ec, std::size_t{0}};
      }
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, kTuple);
      std::size_t got = into.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // A body cut short, or malformed chunk framing: the connection cannot go on.
        failure_ = ec == bhttp::error::end_of_stream ? error_code(bhttp::error::partial_message) : ec;
        co_return std::pair{failure_, got};
      }
      if (got > 0) co_return std::pair{error_code{}, got};
      if (parser_.is_done()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    }
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expectContinue_;
  ClientWatch& watch_;
  error_code failure_;
};

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(tcp::socket& socket, beast::flat_buffer& buffer, const Request& request,
                   bool keepAlive, ClientWatch& watch)
      : socket_(socket),
        watch_(watch),
        buffer_(buffer),
        isHead_(request.method == "HEAD"),
        http10_(request.versionMajor == 1 && request.versionMinor == 0),
        closeAfter_(!keepAlive) {}

  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }

  void writeHeader(int status) override {
    if (status <= 0 || status == status_) return;
    if (statusFixed_) {
      debugPrint(fmt::format(
          "[WARNING] Headers were already written. Wanted to override status code {} with {}",
          status_, status));
      return;
    }
    status_ = status;
  }

  int status() const override { return status_; }
  bool written() const override { return statusFixed_; }
  std::size_t bodySize() const override { return bodySize_; }

  asio::awaitable<error_code> write(std::string_view data) override {
    if (auto ec = unusable()) co_return ec;
    // The status is fixed by the first write, even when its bytes are still held back.
    statusFixed_ = true;
    if (data.empty()) co_return error_code{};
    if (!committed_) {
      bodySize_ += data.size();
      if (bodyAllowed()) held_.append(data);
      if (held_.size() <= kBufferBeforeCommit) co_return error_code{};
      commit(false);
      frameBody(held_);
      held_.clear();
      co_return co_await send();
    }
    if (framing_ == Framing::length && bodySize_ + data.size() > declaredLength_) {
      // Never send more than was announced: the client would read it as the next answer.
      data = data.substr(0, declaredLength_ > bodySize_ ? declaredLength_ - bodySize_ : 0);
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

  asio::awaitable<error_code> flush() override {
    if (auto ec = unusable()) co_return ec;
    if (!committed_) {
      commit(false);
      frameBody(held_);
      held_.clear();
    }
    co_return co_await send();
  }

  std::optional<TakenOverConnection> takeOver() override {
    if (statusFixed_ || takenOver_ || abandoned_) return std::nullopt;
    takenOver_ = true;
    watch_.stop();
    TakenOverConnection taken{std::move(socket_), beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return taken;
  }
  bool takenOver() const override { return takenOver_; }

  void abandon() override {
    abandoned_ = true;
    closeAfter_ = true;
  }

  // Completes the answer after the handler has returned.
  asio::awaitable<void> finish() {
    if (takenOver_ || failure_) co_return;
    if (abandoned_) {
      // What was written goes out as it stands, without the end of its framing; the
      // connection is then closed.
      if (statusFixed_) {
        if (!committed_) {
          commit(false);
          frameBody(held_);
          held_.clear();
        }
        co_await send();
      }
      co_return;
    }
    if (!committed_) {
      commit(true);
      frameBody(held_);
      held_.clear();
    }
    if (framing_ == Framing::chunked) {
      pending_.append("0\r\n");
      for (const auto& f : trailers_.fields()) appendField(pending_, f.name, f.value);
      pending_.append("\r\n");
    } else if (framing_ == Framing::length && bodySize_ < declaredLength_) {
      // Fewer bytes than announced: only closing the connection tells the client.
      closeAfter_ = true;
    }
    co_await send();
  }

  bool mustClose() const { return closeAfter_ || failure_ || abandoned_; }
  void requireClose() { closeAfter_ = true; }

 private:
  enum class Framing { none, length, chunked, closeDelimited };

  error_code unusable() const {
    if (failure_) return failure_;
    if (takenOver_ || abandoned_) return asio::error::not_connected;
    return {};
  }

  bool statusAllowsBody() const {
    return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  }
  bool bodyAllowed() const { return statusAllowsBody() && !isHead_; }

  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    if (name.empty() || !isSafeHeaderValue(name) || !isSafeHeaderValue(value)) return;
    out.append(name).append(": ").append(value).append("\r\n");
  }

  // Fixes status, headers and framing, and puts the head into the send buffer.
  void commit(bool complete) {
    committed_ = true;
    statusFixed_ = true;
    header_.remove("Transfer-Encoding");
    std::string_view declared = header_.get("Content-Length");
    bool hasTrailers = !trailers_.empty() || header_.has("Trailer");
    if (!statusAllowsBody()) {
      framing_ = Framing::none;
      if (status_ != 304) header_.remove("Content-Length");
    } else if (isHead_) {
      framing_ = Framing::none;
      if (declared.empty() && complete && bodySize_ > 0) {
        header_.set("Content-Length", std::to_string(bodySize_));
      }
    } else if (!declared.empty() && parseLength(declared, declaredLength_)) {
      framing_ = Framing::length;
    } else if (complete && !hasTrailers) {
      header_.set("Content-Length", std::to_string(bodySize_));
      declaredLength_ = bodySize_;
      framing_ = Framing::length;
    } else if (!http10_) {
      header_.remove("Content-Length");
      framing_ = Framing::chunked;
    } else {
      header_.remove("Content-Length");
      framing_ = Framing::closeDelimited;
      closeAfter_ = true;
    }
    if (headerValueHasToken(header_.get("Connection"), "close")) closeAfter_ = true;

    pending_.reserve(256 + header_.size() * 32);
    pending_.append(fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_)));
    for (const auto& f : header_.fields()) appendField(pending_, f.name, f.value);
    if (!header_.has("Date")) appendField(pending_, "Date", httpDate());
    if (framing_ == Framing::chunked) pending_.append("Transfer-Encoding: chunked\r\n");
    if (closeAfter_ && !header_.has("Connection")) {
      pending_.append("Connection: close\r\n");
    } else if (!closeAfter_ && http10_ && !header_.has("Connection")) {
      pending_.append("Connection: keep-alive\r\n");
    }
    pending_.append("\r\n");
  }

  static bool parseLength(std::string_view text, std::size_t& out) {
    if (text.empty() || text.size() > 18) return false;
    std::size_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    out = v;
    return true;
  }

  void frameBody(std::string_view data) {
    if (data.empty() || !bodyAllowed()) return;
    if (framing_ == Framing::chunked) {
      pending_.append(fmt::format("{:x}\r\n", data.size()));
      pending_.append(data);
      pending_.append("\r\n");
    } else if (framing_ != Framing::none) {
      pending_.append(data);
    }
  }

  asio::awaitable<error_code> send() {
    if (pending_.empty()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending_), kTuple);
    pending_.clear();
    if (ec) {
      failure_ = ec;
      closeAfter_ = true;
    }
    co_return ec;
  }

  tcp::socket& socket_;
  ClientWatch& watch_;
  beast::flat_buffer& buffer_;
  const bool isHead_;
  const bool http10_;
  Headers header_;
  Headers trailers_;
  int status_ = 200;
  // The status can no longer change (a body byte was written, or the head went out).
  bool statusFixed_ = false;
  // The head is in the send buffer or on the wire; framing is decided.
  bool committed_ = false;
  bool takenOver_ = false;
  bool abandoned_ = false;
  bool closeAfter_;
  Framing framing_ = Framing::none;
  std::size_t declaredLength_ = 0;
  std::size_t bodySize_ = 0;
  std::string held_;
  std::string pending_;
  error_code failure_;
};

// Reads and throws away what is left of a request body, within the drain limit.
asio::awaitable<bool> drainBody(ParserBody& body) {
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (total <= kMaxBodyDrainBytes) {
    auto [ec, n] = co_await body.readSome(scratch);
    total += n;
    if (ec == asio::error::eof) co_return true;
    if (ec) co_return false;
  }
  co_return false;
}

int statusForParseError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  return 400;
}

asio::awaitable<void> serveConnection(tcp::socket socket,
                                      std::shared_ptr<const RequestHandler> handler) {
  beast::flat_buffer buffer;
  const std::string peer = formatPeer(socket);
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    auto [readError, ignored] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    if (readError) {
      // A peer that closes between requests, or mid-header, is simply gone; a request
      // that does not parse is refused before the connection is closed.
      static const auto& parseErrors = bhttp::make_error_code(bhttp::error::bad_method).category();
      if (readError.category() == parseErrors && readError != bhttp::error::end_of_stream &&
          readError != bhttp::error::partial_message) {
        co_await writeErrorAndClose(socket, statusForParseError(readError));
      }
      co_return;
    }

    auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.versionMajor = message.version() / 10;
    request.versionMinor = message.version() % 10;
    request.remoteAddr = peer;
    int hostLines = 0;
    request.headers.reserve(16);
    for (const auto& field : message) {
      if (equalsIgnoreCase(field.name_string(), "Host")) {
        if (hostLines++ == 0) request.host = std::string(field.value());
        continue;
      }
      request.headers.add(field.name_string(), field.value());
    }
    std::string authority;
    bool targetOk = parseRequestTarget(request.target, request, &authority);
    if (!targetOk || hostLines > 1 || (hostLines == 0 && message.version() >= 11)) {
      co_await writeErrorAndClose(socket, 400);
      co_return;
    }
    if (!authority.empty()) request.host = authority;

    if (parser.chunked()) {
      request.contentLength = -1;
    } else if (auto length = parser.content_length()) {
      request.contentLength = static_cast<std::int64_t>(*length);
    }
    bool expectContinue = message.version() >= 11 && request.contentLength != 0 &&
                          equalsIgnoreCase(request.headers.get("Expect"), "100-continue");
    ClientWatch watch(socket);
    auto body = std::make_shared<ParserBody>(socket, buffer, parser, expectContinue, watch);
    request.body = body;
    request.clientGone = [&watch] { return watch.wait(); };

    ConnectionWriter writer(socket, buffer, request, message.keep_alive(), watch);
    try {
      co_await (*handler)(request, writer);
    } catch (const std::exception& e) {
      // Stages catch faults themselves; this is the last line, so that one request can
      // never take the process down.
      writeStderr(fmt::format("http: panic serving {}: {}\n", peer, e.what()));
      writer.abandon();
    } catch (...) {
      writeStderr(fmt::format("http: panic serving {}\n", peer));
      writer.abandon();
    }
    if (writer.takenOver()) co_return;
    if (body->bodyNeverAsked()) writer.requireClose();
    co_await writer.finish();
    if (writer.mustClose()) break;
    if (!body->complete() && !co_await drainBody(*body)) break;
  }
  co_await lingeringClose(socket);
}

}  // namespace

Server::Server(asio::io_context& ioc, RequestHandler handler)
    : ioc_(ioc), handler_(std::move(handler)), acceptor_(ioc) {}

Server::~Server() = default;

error_code Server::listen(std::int64_t port, std::string& errorText) {
  if (port < 0 || port > 65535) {
    errorText = fmt::format("listen tcp: address {}: invalid port", port);
    return make_error_code(boost::system::errc::invalid_argument);
  }
  auto describe = [&](std::string_view op, const error_code& ec) {
    std::string message = ec.message();
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(message[0]));
    errorText = fmt::format("listen tcp :{}: {}: {}", port, op, message);
    return ec;
  };
  error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this system: every IPv4 interface.
    error_code closeIgnored;
    acceptor_.close(closeIgnored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return describe("socket", ec);
  }
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return describe("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return describe("listen", ec);
  return {};
}

unsigned short Server::localPort() const {
  error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() { asio::co_spawn(ioc_, acceptLoop(), asio::detached); }

void Server::stop() {
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Server::acceptLoop() {
  auto handler = std::make_shared<const RequestHandler>(handler_);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioc_), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      // Out of descriptors, or a connection that died in the queue: pause briefly and go
      // on, never spinning and never giving up.
      asio::steady_timer pause(ioc_, ec == asio::error::no_descriptors ? 100ms : 5ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serveConnection(std::move(socket), handler), asio::detached);
  }
}

}  // namespace platform::http
