#include "platform/http/http2_exchange.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/fault.hpp"
#include "platform/http/status.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The receive window of the stream and of the connection. The answer's bytes are taken
// off the connection as they come, but the window is given back only as the caller reads
// them, so this is what one exchange may hold for a slow caller.
constexpr std::int32_t kWindow = 256 * 1024;
constexpr std::size_t kConnectionReadChunk = 16 * 1024;
// Frames queued together go out in one write, up to this much.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kRequestBodyPiece = 32 * 1024;

// Reading the state directly, never through a coroutine of its own: awaiting a coroutine
// after a cancellation throws in a caller that left throw_if_cancelled on.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The state of one connection and its one stream, shared by the caller, the coroutine
// that reads frames and the one that writes them. Everything runs on the stream's
// executor.
class Http2Session final : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::unique_ptr<net::Stream> stream, Http2ExchangeOptions options)
      : stream_(std::move(stream)),
        options_(std::move(options)),
        wakeWriter_(stream_->executor()),
        changed_(stream_->executor()) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Makes the session, queues our settings and the request, and starts reading and
  // writing.
  net::Outcome start(const OutboundRequest& request);
  // Feeds the request body to the stream until it has all been handed over or the
  // stream no longer needs it.
  asio::awaitable<net::Outcome> sendBody(Body& body);
  // Waits for the final answer's head.
  asio::awaitable<net::Outcome> awaitHead();
  ClientResponse response(bool head);

  asio::awaitable<BodyRead> readSome(std::span<char> into);
  const Headers& trailers() const { return trailers_; }
  // Ends the exchange, whole or not: the connection closes at once, as an HTTP/1.1
  // exchange's does. Its one stream is over, so a GOAWAY would tell the target nothing it
  // needs, and would cost a write and its handling on both sides for every request.
  void closeNow();

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t flags, void* self);
  static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t streamId,
                         const std::uint8_t* data, std::size_t length, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t code, void* self);
  static int onError(nghttp2_session*, int code, const char* message, std::size_t length, void* self);
  static ssize_t readRequestBody(nghttp2_session*, std::int32_t streamId, std::uint8_t* into,
                                 std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* self);

  static asio::awaitable<void> readLoop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> writeLoop(std::shared_ptr<Http2Session> self);
  // The completion of both loops: a loop that ends by an exception (memory ran out) fails
  // the connection with its text, as a broken connection does. Nothing escapes from here.
  struct LoopEnd {
    std::shared_ptr<Http2Session> self;
    void operator()(std::exception_ptr fault) noexcept {
      if (!fault) return;
      try {
        self->failConnection(net::Failure{ClientError::http2, {}, nullptr, faultText(fault)});
      } catch (...) {
        self->closeNow();
      }
    }
  };

  // Waits until something changes. False when the awaiting coroutine is cancelled,
  // before or while waiting: a cancellation that came while it was busy reaches no wait.
  // (GCC 12 miscompiles a co_await inside the operand of "!" in a co_return: keep the
  // awaits in statements of their own.)
  asio::awaitable<bool> waitForChange() {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return false;
    co_await changed_.wait();
    const bool stopped = cancelled(co_await asio::this_coro::cancellation_state);
    co_return !stopped;
  }
  // The session's own account of what went wrong last, for failure texts.
  std::string detail() const { return lastError_.empty() ? std::string() : " (" + lastError_ + ")"; }
  net::Failure goawayFailure() const {
    return net::Failure{ClientError::http2Goaway, {}, nullptr, nghttp2_http2_strerror(goawayCode_)};
  }
  static net::Failure libraryFailure(int code) {
    return net::Failure{ClientError::http2, {}, nullptr, nghttp2_strerror(code)};
  }
  void failConnection(net::Failure failure) {
    if (!connectionFailure_) connectionFailure_ = std::move(failure);
    closeNow();
  }
  void failStream(net::Failure failure) {
    if (!streamFailure_) streamFailure_ = std::move(failure);
    changed_.notify();
  }
  // Why the answer cannot come (or go on), if it cannot.
  std::optional<net::Failure> failure() const {
    if (streamFailure_) return streamFailure_;
    if (connectionFailure_) return connectionFailure_;
    // Closed by us: the exchange was given up, which callers tell by asio's code.
    if (closed_) return net::Failure{asio::error::operation_aborted, "http2", nullptr, "connection closed"};
    return std::nullopt;
  }

  std::unique_ptr<net::Stream> stream_;
  Http2ExchangeOptions options_;
  nghttp2_session* session_ = nullptr;
  std::int32_t streamId_ = -1;
  Event wakeWriter_;
  Event changed_;
  bool closed_ = false;

  // The request body: one piece at a time, handed to the session as it asks.
  std::string bodyPiece_;
  std::size_t bodyOffset_ = 0;
  bool bodyEnded_ = false;

  // The answer.
  int status_ = 0;
  Headers headers_;
  Headers trailers_;
  std::size_t headerBytes_ = 0;
  bool headDone_ = false;
  bool remoteEnded_ = false;
  std::string data_;
  std::size_t dataOffset_ = 0;

  std::string lastError_;
  bool goaway_ = false;
  std::uint32_t goawayCode_ = NGHTTP2_NO_ERROR;
  std::optional<net::Failure> streamFailure_;
  std::optional<net::Failure> connectionFailure_;
};

net::Outcome Http2Session::start(const OutboundRequest& request) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return net::Failure{ClientError::http2OutOfMemory};
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::onFrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::onStreamClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Http2Session::onError);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return net::Failure{ClientError::http2OutOfMemory};
  }
  // The window is given back by readSome(), as the caller takes the bytes.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return libraryFailure(rv);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(options_.maxResponseHeaderBytes, UINT32_MAX))},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
  if (rv != 0) return libraryFailure(rv);

  // The head. Names must be lower case on the wire; connection-specific fields have no
  // meaning in HTTP/2 and make a conforming peer reset the stream.
  const url::Url& u = request.url;
  const bool hasBody = request.body && request.contentLength != 0;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(request.headers.size() + 8);
  fields.emplace_back(":method", request.method);
  const bool connect = request.method == "CONNECT";
  if (!connect) {
    fields.emplace_back(":scheme", "https");
    fields.emplace_back(":authority", request.host.empty() ? u.host : request.host);
    fields.emplace_back(":path", u.requestUri());
  } else {
    fields.emplace_back(":authority", request.host.empty() ? u.host : request.host);
  }
  for (const auto& f : request.headers.fields()) {
    const std::string name = asciiLower(f.name);
    if (name.empty() || name == "host" || name == "content-length" || name == "transfer-encoding" ||
        name == "trailer" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "upgrade" || name == "te" || (name == "user-agent" && f.value.empty()) ||
        !isSafeHeaderValue(f.value)) {
      continue;
    }
    fields.emplace_back(name, f.value);
  }
  if (headerValueHasToken(request.headers.get("Te"), "trailers")) fields.emplace_back("te", "trailers");
  if (hasBody && request.contentLength > 0) {
    fields.emplace_back("content-length", std::to_string(request.contentLength));
  } else if (!hasBody && (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
    fields.emplace_back("content-length", "0");
  }
  if (options_.askForGzip) fields.emplace_back("accept-encoding", "gzip");

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                             reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Session::readRequestBody;
  streamId_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &provider : nullptr,
                                     nullptr);
  if (streamId_ < 0) return libraryFailure(streamId_);
  if (!hasBody) bodyEnded_ = true;

  asio::co_spawn(stream_->executor(), readLoop(shared_from_this()), LoopEnd{shared_from_this()});
  asio::co_spawn(stream_->executor(), writeLoop(shared_from_this()), LoopEnd{shared_from_this()});
  return net::Outcome();
}

asio::awaitable<net::Outcome> Http2Session::sendBody(Body& body) {
  // The piece read here goes out as the session asks for it (readRequestBody), as fast as
  // the target's window allows. Once the target has answered in full it needs no more.
  std::string piece(kRequestBodyPiece, '\0');
  while (!bodyEnded_) {
    if (remoteEnded_) co_return net::Outcome();
    if (auto f = failure()) co_return std::move(*f);
    if (bodyOffset_ < bodyPiece_.size()) {
      if (!co_await waitForChange()) co_return canceledFailure();
      continue;
    }
    auto [ec, n] = co_await body.readSome(piece);
    if (ec == asio::error::operation_aborted || cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return canceledFailure();
    }
    if (ec && ec != asio::error::eof) {
      co_return net::Failure{ec, "http: request body", nullptr, ec.message()};
    }
    if (closed_) continue;
    bodyPiece_.assign(piece.data(), n);
    bodyOffset_ = 0;
    bodyEnded_ = ec == asio::error::eof;
    nghttp2_session_resume_data(session_, streamId_);
    wakeWriter_.notify();
  }
  co_return net::Outcome();
}

asio::awaitable<net::Outcome> Http2Session::awaitHead() {
  while (!headDone_) {
    if (auto f = failure()) co_return std::move(*f);
    if (!co_await waitForChange()) co_return canceledFailure();
  }
  co_return net::Outcome();
}

ClientResponse Http2Session::response(bool head) {
  ClientResponse response;
  response.status = status_;
  response.reason = std::string(reasonPhrase(status_));
  response.headers = std::move(headers_);
  headers_.clear();
  response.contentLength = parseDecimal(response.headers.get("Content-Length"));
  if (response.contentLength < 0 && remoteEnded_ && !head) response.contentLength = 0;
  return response;
}

asio::awaitable<BodyRead> Http2Session::readSome(std::span<char> into) {
  for (;;) {
    if (dataOffset_ < data_.size()) {
      const std::size_t n = std::min(into.size(), data_.size() - dataOffset_);
      std::memcpy(into.data(), data_.data() + dataOffset_, n);
      dataOffset_ += n;
      // Frames keep arriving while the caller reads: what it has taken goes once it is
      // at least half of what is held, so each byte is moved at most once on average.
      if (dataOffset_ == data_.size()) {
        data_.clear();
        dataOffset_ = 0;
      } else if (dataOffset_ >= data_.size() / 2) {
        data_.erase(0, dataOffset_);
        dataOffset_ = 0;
      }
      if (!closed_) {
        nghttp2_session_consume(session_, streamId_, n);
        wakeWriter_.notify();
      }
      co_return BodyRead{n, false, std::nullopt};
    }
    if (remoteEnded_) {
      closeNow();
      co_return BodyRead{0, true, std::nullopt};
    }
    if (auto f = failure()) co_return BodyRead{0, false, std::move(f)};
    if (!co_await waitForChange()) {
      closeNow();
      co_return BodyRead{0, false, canceledFailure()};
    }
  }
}

void Http2Session::closeNow() {
  if (closed_) return;
  closed_ = true;
  stream_->close();
  wakeWriter_.notify();
  changed_.notify();
}

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.stream_id != self->streamId_ || self->headDone_) return 0;
  // A final answer after interim ones starts afresh.
  self->status_ = 0;
  self->headers_.clear();
  self->headerBytes_ = 0;
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                           std::uint8_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.stream_id != self->streamId_) return 0;
  // Counted the way SETTINGS_MAX_HEADER_LIST_SIZE counts.
  self->headerBytes_ += nameLength + valueLength + 32;
  if (self->headerBytes_ > self->options_.maxResponseHeaderBytes) {
    self->failStream(net::Failure{ClientError::http2HeaderTooLarge});
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  const std::string_view n = view(name, nameLength);
  const std::string_view v = view(value, valueLength);
  if (self->headDone_) {
    if (!n.starts_with(':')) self->trailers_.add(n, v);
  } else if (n == ":status") {
    self->status_ = static_cast<int>(parseDecimal(v));
  } else if (!n.starts_with(':')) {
    self->headers_.add(n, v);
  }
  return 0;
}

int Http2Session::onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_ = true;
    self->goawayCode_ = frame->goaway.error_code;
    self->changed_.notify();
    return 0;
  }
  if (frame->hd.stream_id != self->streamId_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !self->headDone_) {
    // Interim answers (1xx) are passed over; "101" does not exist in HTTP/2.
    if (self->status_ >= 200 || self->status_ < 100) {
      self->headDone_ = true;
    } else {
      self->headers_.clear();
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    self->remoteEnded_ = true;
  }
  self->changed_.notify();
  return 0;
}

int Http2Session::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                              std::size_t length, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (streamId != self->streamId_) return 0;
  self->data_.append(reinterpret_cast<const char*>(data), length);
  self->changed_.notify();
  return 0;
}

int Http2Session::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t code, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (streamId != self->streamId_ || self->remoteEnded_) return 0;
  // Streams above the last one a GOAWAY accepts are closed as refused.
  if (code == NGHTTP2_REFUSED_STREAM && self->goaway_) {
    self->failStream(self->goawayFailure());
  } else if (code == NGHTTP2_REFUSED_STREAM) {
    self->failStream(net::Failure{ClientError::http2RefusedStream});
  } else {
    self->failStream(net::Failure{
        ClientError::http2StreamClosed, {}, nullptr, nghttp2_http2_strerror(code) + self->detail()});
  }
  return 0;
}

int Http2Session::onError(nghttp2_session*, int, const char* message, std::size_t length, void* user) {
  static_cast<Http2Session*>(user)->lastError_.assign(message, length);
  return 0;
}

ssize_t Http2Session::readRequestBody(nghttp2_session*, std::int32_t, std::uint8_t* into, std::size_t length,
                                      std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  const std::size_t n = std::min(length, self->bodyPiece_.size() - self->bodyOffset_);
  if (n == 0 && !self->bodyEnded_) return NGHTTP2_ERR_DEFERRED;
  std::memcpy(into, self->bodyPiece_.data() + self->bodyOffset_, n);
  self->bodyOffset_ += n;
  if (self->bodyOffset_ == self->bodyPiece_.size()) {
    // The piece is out: room for the next one.
    self->changed_.notify();
    if (self->bodyEnded_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> Http2Session::readLoop(std::shared_ptr<Http2Session> self) {
  std::array<char, kConnectionReadChunk> buffer;
  for (;;) {
    auto [ec, n] = co_await self->stream_->readSome(buffer);
    if (self->closed_) co_return;
    if (n > 0) {
      const ssize_t rv =
          nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
      if (rv < 0) {
        self->failConnection(libraryFailure(static_cast<int>(rv)));
        co_return;
      }
      // Received frames may call for answers (SETTINGS and PING acknowledgements).
      self->wakeWriter_.notify();
    }
    if (ec) {
      // After a GOAWAY the end of the connection is the target's announced going away.
      if (self->goaway_) {
        self->failConnection(self->goawayFailure());
      } else if (ec == asio::error::eof) {
        self->failConnection(net::Failure{net::Error::unexpectedEof});
      } else {
        self->failConnection(
            net::syscallFailure(fmt::format("read tcp {}", self->options_.address), "read", ec));
      }
      co_return;
    }
  }
}

asio::awaitable<void> Http2Session::writeLoop(std::shared_ptr<Http2Session> self) {
  std::string out;
  for (;;) {
    if (self->closed_) co_return;
    out.clear();
    // The session's buffer is valid only until its next call, and the reader calls it
    // while a write is pending: the frames are copied out first.
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->failConnection(libraryFailure(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) {
      // The session is over: both sides said GOAWAY, or it found the connection broken.
      if (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0) {
        self->failConnection(
            self->goaway_ ? self->goawayFailure()
                          : net::Failure{ClientError::http2ConnectionEnded, {}, nullptr, self->detail()});
        co_return;
      }
      co_await self->wakeWriter_.wait();
      continue;
    }
    const error_code ec = co_await self->stream_->writeAll(out);
    if (self->closed_) co_return;
    if (ec) {
      if (self->goaway_) {
        self->failConnection(self->goawayFailure());
      } else {
        self->failConnection(
            net::syscallFailure(fmt::format("write tcp {}", self->options_.address), "write", ec));
      }
      co_return;
    }
  }
}

class Http2ResponseBody final : public ResponseBody {
 public:
  explicit Http2ResponseBody(std::shared_ptr<Http2Session> connection) : connection_(std::move(connection)) {}
  ~Http2ResponseBody() override { connection_->closeNow(); }

  asio::awaitable<BodyRead> readSome(std::span<char> into) override { return connection_->readSome(into); }
  const Headers& trailers() const override { return connection_->trailers(); }
  void close() override { connection_->closeNow(); }

 private:
  std::shared_ptr<Http2Session> connection_;
};

}  // namespace

asio::awaitable<RoundTripResult> roundTripHttp2(std::unique_ptr<net::Stream> stream, OutboundRequest& request,
                                                Http2ExchangeOptions options) {
  auto fail = [](net::Failure f) { return RoundTripResult(boost::system::in_place_error, std::move(f)); };
  auto connection = std::make_shared<Http2Session>(std::move(stream), std::move(options));
  // Whatever ends the exchange before the answer ends the connection with it.
  struct CloseUnlessAnswered {
    Http2Session& connection;
    bool answered = false;
    ~CloseUnlessAnswered() {
      if (!answered) connection.closeNow();
    }
  } guard{*connection};

  if (auto started = connection->start(request); !started) co_return fail(started.error());
  if (request.body && request.contentLength != 0) {
    if (auto sent = co_await connection->sendBody(*request.body); !sent) co_return fail(sent.error());
  }
  if (auto head = co_await connection->awaitHead(); !head) co_return fail(head.error());
  ClientResponse response = connection->response(request.method == "HEAD");
  response.body = std::make_unique<Http2ResponseBody>(connection);
  guard.answered = true;
  co_return std::move(response);
}

}  // namespace platform::http
