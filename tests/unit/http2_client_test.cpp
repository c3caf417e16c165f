// The HTTP client against TLS targets on loopback that agree to "h2": a small server made
// with nghttp2 in this process, scripted per test, that records what it received and
// tells when flow control keeps it from sending more. The same server can refuse "h2"
// and answer in HTTP/1.1 instead.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client.hpp"
#include "platform/websocket/handshake.hpp"
#include "test_support.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Errors come back as a value in the tuple instead of as an exception, so a dropped connection is
// handled with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds one runUntil call, not a whole test; a test that waits several times may take longer.
constexpr auto kDeadline = std::chrono::seconds(20);
using unit_support::kTlsData;

// Runs `io` until `done` holds; false when the deadline passes first.
template <typename Predicate>
bool runUntil(asio::io_context& io, Predicate done) {
  // A context that ran out of work stays stopped, and without a restart the next run call would
  // return 0 at once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    // Zero means that no handler ran: the deadline passed or no work is left. In the second case
    // the wait ends early instead of using up the deadline.
    if (io.run_one_until(deadline) == 0) return done();
  }
  return true;
}

// --- The target ------------------------------------------------------------------------

// What the target does once the whole request has arrived.
enum class Reply { Answer, Echo, Refuse, GoAway, Reset, Stall };

// One script serves each connection its target accepts. Status, headers and trailers count for
// Answer and Echo; Echo sends the request body back in place of body.
struct Script {
  Reply reply = Reply::Answer;
  int status = 200;
  Fields headers;
  std::string body;
  Fields trailers;
  // Sends only this much of the body, then waits for ever.
  std::optional<std::size_t> stallAfter;
  // Agrees to "h2" when offered; otherwise answers `http1Answer` in HTTP/1.1.
  bool agreeToH2 = true;
  std::string http1Answer;
};

Script replying(Reply reply) {
  Script script;
  script.reply = reply;
  return script;
}

Script answering(std::string body, Fields headers = {}, Fields trailers = {}) {
  Script script;
  script.body = std::move(body);
  script.headers = std::move(headers);
  script.trailers = std::move(trailers);
  return script;
}

// Answers `answer` in HTTP/1.1; agrees to "h2" or not.
Script http1(std::string answer, bool agreeToH2) {
  Script script;
  script.agreeToH2 = agreeToH2;
  script.http1Answer = std::move(answer);
  return script;
}

// Filled by the target and read by the test without locks, since both run on the thread that
// drives the io_context. It belongs to the target, not to a connection: a second request appends
// its fields and body to those of the first, while offered starts afresh with each handshake.
struct Seen {
  std::vector<std::string> offered;
  std::string protocol;
  Fields requestHeaders;
  std::string requestBody;
  bool requestEnded = false;
  std::string http1Request;
  // Counted when nghttp2 takes the bytes for a frame, which is shortly before they are written to
  // the socket.
  std::size_t bodyBytesSent = 0;
  // The answer's body is unfinished and the client's window is used up, as of the
  // target's last write.
  bool windowExhausted = false;
  bool connectionEnded = false;
};

class H2Target {
 public:
  // Port 0 lets the system pick a free port, which port() then reads back, so tests running side
  // by side do not collide.
  H2Target(asio::io_context& io, Script script)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    context_.use_certificate_chain_file(kTlsData + "server.pem");
    context_.use_private_key_file(kTlsData + "server-key.pem", ssl::context::pem);
    // OpenSSL keeps the raw pointer to this object for the callback, so a target must not move
    // while it serves connections.
    SSL_CTX_set_alpn_select_cb(context_.native_handle(), &H2Target::select, this);
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  Seen seen;

 private:
  class Session;

  // Runs inside the TLS handshake, when the client's list of protocols has arrived. It records the
  // list and picks the one name that the script agrees to.
  static int select(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                    unsigned inLength, void* arg) {
    auto* self = static_cast<H2Target*>(arg);
    self->seen.offered.clear();
    // Each name follows a byte with its length: for h2 and http/1.1 the index goes from 0 to 3 and
    // then to 12, the end.
    for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
      self->seen.offered.emplace_back(reinterpret_cast<const char*>(in) + i + 1, in[i]);
    }
    // A second pass, so that the record above is complete even when the first name is chosen.
    for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
      std::string_view name(reinterpret_cast<const char*>(in) + i + 1, in[i]);
      // The chosen name points into the client's list, which OpenSSL permits, so nothing has to be
      // copied or kept.
      if (name == (self->script_.agreeToH2 ? "h2" : "http/1.1")) {
        *out = in + i + 1;
        *outLength = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // Lets the handshake go on without an agreed protocol, unlike a fatal alert. serve then finds
    // no name and answers in HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Shared ownership, because serve takes the pointer by value and so keeps the stream alive
      // in its own coroutine after this loop has gone on to the next accept.
      auto tls = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
      asio::co_spawn(acceptor_.get_executor(), serve(tls), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<ssl::stream<tcp::socket>> tls);

  tcp::acceptor acceptor_;
  ssl::context context_{ssl::context::tls_server};
  Script script_;
};

// One HTTP/2 connection on the target's side.
class H2Target::Session {
 public:
  // Sets up an nghttp2 server session that does no input or output itself: run carries the bytes,
  // and the callbacks reach this object through the user pointer.
  Session(H2Target& target, ssl::stream<tcp::socket>& tls) : target_(target), tls_(tls) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::onFrame);
    nghttp2_session_server_new(&session_, callbacks, this);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(callbacks);
    // Only queued here; run writes it in its first round. HTTP/2 requires SETTINGS as the first
    // frame of a server, and without entries the default stream window of 65535 bytes applies to
    // request bodies.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Session() { nghttp2_session_del(session_); }

  // Reads and writes frames in turn until either side ends the connection.
  asio::awaitable<void> run() {
    std::array<char, 16384> buffer;
    for (;;) {
      // The memory from mem_send is valid only until the next call, so the pieces are gathered
      // before the write suspends.
      std::string out;
      for (;;) {
        const std::uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), n);
      }
      if (!out.empty()) {
        auto [ec, written] = co_await asio::async_write(tls_, asio::buffer(out), kTuple);
        if (ec) co_return;
      }
      // Computed after the write, when nghttp2 has nothing more it may send. Either window can
      // hold the answer back, the one of the stream or the one of the connection. Stream ids of
      // requests are never 0, so answering_ doubles as a flag.
      target_.seen.windowExhausted =
          answering_ && !answerDone_ &&
          (nghttp2_session_get_stream_remote_window_size(session_, answering_) <= 0 ||
           nghttp2_session_get_remote_window_size(session_) <= 0);
      if (resetNow_) {
        // With a linger time of zero, close sends a TCP reset instead of an orderly end, which the
        // client sees as an operating system error.
        tls_.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        tls_.lowest_layer().close();
        co_return;
      }
      if (goingAway_ && !shutDown_) {
        // Like a server that stops: nothing more to send, but what the client still
        // sends is read, so that the close does not turn into a reset.
        error_code ignored;
        tls_.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        shutDown_ = true;
      }
      // nghttp2 wants neither once the session is over. Without this exit the read below could
      // wait for a client that has nothing more to send.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      auto [ec, n] = co_await tls_.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) co_return;
      // Runs the callbacks below. They queue frames or set flags, and the next round of the loop
      // acts on them: it writes first, then looks at the flags.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n) < 0) {
        co_return;
      }
    }
  }

 private:
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    // Fields are kept in the order of the wire and with names as sent, which lets a test compare
    // the whole head including its order.
    self->target_.seen.requestHeaders.emplace_back(
        std::string(reinterpret_cast<const char*>(name), nameLength),
        std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                    std::size_t length, void* user) {
    static_cast<Session*>(user)->target_.seen.requestBody.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    // A request ends with its HEADERS frame when it has no body and otherwise with its last DATA
    // frame, so both types are checked for the end flag. Data chunks are reported before their
    // frame, which makes requestBody complete when Echo copies it.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    self->target_.seen.requestEnded = true;
    const Script& script = self->target_.script_;
    const std::int32_t id = frame->hd.stream_id;
    switch (script.reply) {
      case Reply::Refuse:
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        break;
      case Reply::GoAway:
        // The last processed stream is given as 0, so the client learns that its request was not
        // handled.
        nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        self->goingAway_ = true;
        break;
      // Only a flag: the socket is closed by run, since closing it here would pull the connection
      // away in the middle of mem_recv.
      case Reply::Reset: self->resetNow_ = true; break;
      case Reply::Stall: break;
      case Reply::Answer:
      case Reply::Echo: {
        // A copy owned by the session, because readAnswer takes from it piece by piece over later
        // rounds.
        self->answer_ = script.reply == Reply::Echo ? self->target_.seen.requestBody : script.body;
        // The status comes first, as HTTP/2 wants pseudo fields ahead of ordinary ones.
        Fields fields = {{":status", std::to_string(script.status)}};
        fields.insert(fields.end(), script.headers.begin(), script.headers.end());
        // These entries point into fields. That is enough, because without the no-copy flags
        // nghttp2 copies names and values during the submit call.
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
          nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                         reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider provider{};
        provider.read_callback = &Session::readAnswer;
        self->answering_ = id;
        // Without a provider the HEADERS frame itself ends the stream. Trailers need the provider
        // even for an empty body, since readAnswer is what submits them.
        const bool bodyless = self->answer_.empty() && script.trailers.empty();
        nghttp2_submit_response(session, id, nva.data(), nva.size(), bodyless ? nullptr : &provider);
        break;
      }
    }
    return 0;
  }
  // nghttp2 calls this whenever the client's windows leave room for another DATA frame, and
  // offset_ remembers how far the answer has got.
  static ssize_t readAnswer(nghttp2_session* session, std::int32_t id, std::uint8_t* into, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Session*>(user);
    const Script& script = self->target_.script_;
    std::size_t end = std::min(self->answer_.size(), script.stallAfter.value_or(self->answer_.size()));
    std::size_t n = std::min(length, end - self->offset_);
    // Deferring parks the stream until it is resumed, which never happens here. With stallAfter at
    // 6 the first call sends 6 bytes, and the second finds none left below the limit. An empty
    // answer with trailers passes this check, as offset and size are both 0.
    if (n == 0 && self->offset_ < self->answer_.size()) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(into, self->answer_.data() + self->offset_, n);
    self->offset_ += n;
    self->target_.seen.bodyBytesSent += n;
    if (self->offset_ == self->answer_.size()) {
      self->answerDone_ = true;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The data is over but the stream is not: the trailers carry the end flag. Without the
      // second flag the last DATA frame would close the stream before they could go out.
      if (!script.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : script.trailers) {
          // nghttp2_nv has non-const pointers although the bytes are just read, hence the casts.
          nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                         value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  H2Target& target_;
  ssl::stream<tcp::socket>& tls_;
  nghttp2_session* session_ = nullptr;
  std::string answer_;
  std::size_t offset_ = 0;
  // Stream id of the answer under way, or 0 before there is one.
  std::int32_t answering_ = 0;
  bool answerDone_ = false;
  bool goingAway_ = false;
  bool shutDown_ = false;
  bool resetNow_ = false;
};

asio::awaitable<void> H2Target::serve(std::shared_ptr<ssl::stream<tcp::socket>> tls) {
  auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  const unsigned char* agreed = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(tls->native_handle(), &agreed, &length);
  // Copied, because the pointer leads into memory of the TLS object. It stays null when no
  // protocol was agreed, and protocol is then left as it was.
  if (agreed != nullptr) seen.protocol.assign(reinterpret_cast<const char*>(agreed), length);
  if (seen.protocol == "h2") {
    // Session holds references to the target and the stream; tls is a parameter of this coroutine
    // and so outlives it.
    Session session(*this, *tls);
    co_await session.run();
  } else {
    asio::streambuf head;
    auto [readError, n] = co_await asio::async_read_until(*tls, head, "\r\n\r\n", kTuple);
    seen.http1Request.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // Sent only after a complete request head. Returning then drops the stream and with it the
    // connection, so the scripted answer has to show its own end, here by a Content-Length.
    if (!readError) co_await asio::async_write(*tls, asio::buffer(script_.http1Answer), kTuple);
  }
  // Reached however the exchange ended, but not after a failed handshake.
  seen.connectionEnded = true;
}

// --- The client ------------------------------------------------------------------------

HttpClientTransport::Settings offeringH2() {
  HttpClientTransport::Settings settings;
  // Offering both names leaves a way out when the target refuses h2. The order is visible to the
  // target and is checked in the fallback test.
  settings.dial.alpn = {"h2", "http/1.1"};
  return settings;
}

// The path is pasted right behind the port, so it has to begin with a slash.
OutboundRequest requestTo(const H2Target& target, std::string method = "GET",
                          std::string pathAndQuery = "/x") {
  OutboundRequest request;
  request.method = std::move(method);
  request.url = *url::parse("https://127.0.0.1:" + target.port() + pathAndQuery);
  return request;
}

struct Fetched {
  std::optional<net::Failure> failure;  // of the round trip or of a body read
  int status = 0;
  std::string reason;
  Headers headers;
  // No answer gives -2: an unknown length is -1 and a known one is 0 or more, so this value shows
  // that no head arrived.
  std::int64_t contentLength = -2;
  std::vector<std::string> announcedTrailers;
  std::string body;
  int reads = 0;
  Headers trailers;
};

asio::awaitable<void> readBody(ClientResponse& response, Fetched& out) {
  std::array<char, 4096> buffer;
  for (;;) {
    BodyRead read = co_await response.body->readSome(buffer);
    out.body.append(buffer.data(), read.size);
    // Reads without bytes, such as a separate end, are not counted.
    if (read.size > 0) ++out.reads;
    if (read.failure) {
      out.failure = read.failure;
      co_return;
    }
    if (read.end) break;
  }
  // Trailers follow the body on the wire, so they are fetched after the end was seen; after a
  // failure they stay empty.
  out.trailers = response.body->trailers();
}

// Gets the head and leaves the body unread in response, so the caller decides when reading begins.
// On failure response stays empty, which callers check before they read.
asio::awaitable<void> roundTrip(OutboundRequest& request, std::optional<ClientResponse>& response,
                                Fetched& out) {
  // Destroyed when this coroutine returns, while the body is read later. The tests thus rely on
  // the response keeping alive what it needs.
  HttpClientTransport transport(offeringH2());
  RoundTripResult result = co_await transport.RoundTrip(request);
  if (!result) {
    out.failure = result.error();
    co_return;
  }
  response = std::move(*result);
  out.status = response->status;
  out.reason = response->reason;
  out.headers = response->headers;
  out.contentLength = response->contentLength;
  out.announcedTrailers = response->announcedTrailers;
}

// Sends `request` and reads the whole answer.
Fetched fetch(asio::io_context& io, OutboundRequest request) {
  Fetched out;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Lives inside the coroutine, so the response has been destroyed by the time done is set
        // and fetch returns.
        std::optional<ClientResponse> response;
        co_await roundTrip(request, response, out);
        if (response) co_await readBody(*response, out);
      },
      [&](std::exception_ptr) { done = true; });
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(runUntil(io, [&] { return done; })) << "no answer before the deadline";
  return out;
}

using unit_support::gzipped;

// Bytes that show where a piece went missing or came twice.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // Each seventh step skips a letter: after a to g comes i. The text therefore repeats after 91
  // bytes, not 26 (13 + 91 = 104 = 4 * 26). Losing a block of 4096 bytes shifts the rest by one
  // place, as 4096 = 45 * 91 + 1, and shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i / 7 + i) % 26);
  return out;
}

// --- Tests -----------------------------------------------------------------------------

TEST(Http2ClientTest, SendsAnHttp2HeadAndHandsBackTheAnswer) {
  asio::io_context io;
  H2Target target(io, answering("hello", {{"x-reply", "yes"}, {"content-length", "5"}}));
  OutboundRequest request = requestTo(target, "GET", "/x/a%20b?q=1&r=%2F");
  // Changes the authority that is sent but not the address that is dialled, which still comes from
  // the URL.
  request.host = "backend.test:8443";
  request.headers.add("X-Custom", "1");
  request.headers.add("X-Custom", "2");
  // Connection-specific fields have no place in HTTP/2; "te" may only say "trailers".
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
    request.headers.add(name, "x");
  }
  request.headers.add("Te", "deflate, trailers");
  // An empty value suppresses the field: the expected list below has no user-agent at all.
  request.headers.add("User-Agent", "");

  Fetched got = fetch(io, request);
  ASSERT_FALSE(got.failure) << got.failure->text();
  EXPECT_EQ(target.seen.protocol, "h2");
  // The order is part of the check: pseudo fields, then the caller's own in the order they were
  // added and in lower case, then the encoding the client adds because the request named none.
  const Fields expected = {{":method", "GET"},
                           {":scheme", "https"},
                           {":authority", "backend.test:8443"},
                           {":path", "/x/a%20b?q=1&r=%2F"},
                           {"x-custom", "1"},
                           {"x-custom", "2"},
                           {"te", "trailers"},
                           {"accept-encoding", "gzip"}};
  EXPECT_EQ(target.seen.requestHeaders, expected);
  EXPECT_EQ(got.status, 200);
  // HTTP/2 carries no reason phrase, so the client has to derive it from the status.
  EXPECT_EQ(got.reason, "OK");
  ASSERT_FALSE(got.headers.empty());
  // The name was sent in lower case and comes back in the usual capitalised form.
  EXPECT_EQ(got.headers.fields().front().name, "X-Reply");
  EXPECT_EQ(got.contentLength, 5);
  EXPECT_EQ(got.body, "hello");

  // Without a Host value the URL's host goes out, port as written; a status without a
  // body or a known phrase still arrives.
  Script noBody;
  noBody.status = 299;
  H2Target bare(io, noBody);
  Fetched empty = fetch(io, requestTo(bare));
  ASSERT_FALSE(empty.failure) << empty.failure->text();
  ASSERT_GE(bare.seen.requestHeaders.size(), 3u);
  // Index 2 is the authority, by the order checked above; the size check before it guards the
  // access.
  EXPECT_EQ(bare.seen.requestHeaders[2],
            (std::pair<std::string, std::string>{":authority", "127.0.0.1:" + bare.port()}));
  EXPECT_EQ(empty.status, 299);
  // No content-length was sent. The length is known to be 0 because the head already ended the
  // stream.
  EXPECT_EQ(empty.contentLength, 0);
  EXPECT_TRUE(empty.body.empty());
  // The client has let go of the response, but the target may notice the closed connection only in
  // a later handler.
  EXPECT_TRUE(bare.seen.connectionEnded || runUntil(io, [&] { return bare.seen.connectionEnded; }));
}

// A length of -1 means unknown and sends no content-length, while a POST without a body declares
// 0. Echo moves the same bytes in both directions, so flow control is exercised each way.
TEST(Http2ClientTest, RequestBodiesDeclareOnlyAKnownLength) {
  // Larger than the target's initial window, so that sending waits for it to open.
  const std::string large = pattern(200 * 1024);
  struct Case {
    const char* name;
    std::string body;
    std::int64_t contentLength;
    std::optional<std::string> declared;
  };
  const Case cases[] = {
      {"unknown length", large, -1, std::nullopt},
      {"known length", large, static_cast<std::int64_t>(large.size()), std::to_string(large.size())},
      {"no body", "", 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    H2Target target(io, replying(Reply::Echo));
    OutboundRequest request = requestTo(target, "POST");
    BufferBody body(std::make_shared<const std::string>(c.body));
    // The request holds just a pointer, so body has to live until fetch returns. For the empty
    // case the pointer stays unset.
    if (c.contentLength != 0) request.body = &body;
    request.contentLength = c.contentLength;
    Fetched got = fetch(io, request);
    ASSERT_FALSE(got.failure) << got.failure->text();
    // Keeps a missing field apart from one with an empty value.
    std::optional<std::string> declared;
    for (const auto& [name, value] : target.seen.requestHeaders) {
      if (name == "content-length") declared = value;
    }
    EXPECT_EQ(declared, c.declared);
    // Compared as a bool so that a mismatch prints the size instead of 200 KiB of text.
    EXPECT_TRUE(target.seen.requestBody == c.body) << target.seen.requestBody.size();
    EXPECT_TRUE(got.body == c.body) << got.body.size();
  }
}

TEST(Http2ClientTest, ALargeAnswerWaitsForTheCallerToRead) {
  asio::io_context io;
  const std::string answer = pattern(8 << 20);
  H2Target target(io, answering(answer));
  OutboundRequest request = requestTo(target);
  std::optional<ClientResponse> response;
  Fetched got;
  bool headed = false;
  // Only the round trip is started. The response outlives its coroutine, with its body still
  // unread.
  asio::co_spawn(io, roundTrip(request, response, got), [&](std::exception_ptr) { headed = true; });
  ASSERT_TRUE(runUntil(io, [&] { return headed; }));
  ASSERT_TRUE(response) << got.failure->text();

  // Nobody reads: the target may send what the window allows and then must wait, also
  // once everything in flight has been handled on both sides.
  ASSERT_TRUE(runUntil(io, [&] { return target.seen.windowExhausted; }));
  // Drains handlers that are ready. If the client reopened the window without being read, the
  // target would send on here and the checks below would notice.
  while (io.poll() > 0) {
  }
  EXPECT_TRUE(target.seen.windowExhausted);
  // Below 1 MiB of the 8 MiB answer: the client may buffer up to its window but not the whole
  // body.
  EXPECT_LT(target.seen.bodyBytesSent, std::size_t{1} << 20);

  bool read = false;
  // Reading has to reopen the window again and again, or the target would stay blocked until the
  // deadline.
  asio::co_spawn(io, readBody(*response, got), [&](std::exception_ptr) { read = true; });
  ASSERT_TRUE(runUntil(io, [&] { return read; }));
  ASSERT_FALSE(got.failure) << got.failure->text();
  EXPECT_EQ(got.body.size(), answer.size());
  EXPECT_TRUE(got.body == answer);
  // The buffer of readBody holds 4096 bytes, so 8 MiB takes at least 2048 reads.
  EXPECT_GT(got.reads, 100);
}

TEST(Http2ClientTest, GzipAnswersAreDecodedAndTrailersKept) {
  asio::io_context io;
  const std::string text = pattern(100000);
  const std::string packed = gzipped(text);
  H2Target target(io, answering(packed,
                                {{"content-encoding", "gzip"},
                                 {"content-length", std::to_string(packed.size())},
                                 {"trailer", "x-sum"}},
                                {{"x-sum", "42"}, {"x-other", "unannounced"}}));
  Fetched got = fetch(io, requestTo(target));
  ASSERT_FALSE(got.failure) << got.failure->text();
  EXPECT_TRUE(got.body == text) << got.body.size();
  // The client asked for gzip by itself and so hides it: fields that describe the packed bytes are
  // removed, and the length becomes unknown.
  EXPECT_FALSE(got.headers.has("Content-Encoding"));
  EXPECT_FALSE(got.headers.has("Content-Length"));
  EXPECT_FALSE(got.headers.has("Trailer"));
  EXPECT_EQ(got.contentLength, -1);
  // The announcement moves from the headers to a list of its own. A trailer that was not announced
  // is still delivered, as X-Other shows.
  EXPECT_EQ(got.announcedTrailers, std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(got.trailers.get("X-Sum"), "42");
  EXPECT_EQ(got.trailers.get("X-Other"), "unannounced");

  // A request that names its own encoding gets the answer as it came.
  OutboundRequest own = requestTo(target);
  own.headers.add("Accept-Encoding", "gzip");
  Fetched raw = fetch(io, own);
  ASSERT_FALSE(raw.failure) << raw.failure->text();
  EXPECT_TRUE(raw.body == packed);
  EXPECT_EQ(raw.headers.get("Content-Encoding"), "gzip");
}

TEST(Http2ClientTest, FailuresAreOperatingSystemLevelOnlyForABrokenConnection) {
  struct Case {
    Reply reply;
    std::string fragment;
    bool osLevel;
  };
  const Case cases[] = {
      {Reply::Refuse, "REFUSED_STREAM", false},
      {Reply::GoAway, "GOAWAY", false},
      // Reading or writing, whichever meets the reset first.
      {Reply::Reset, "tcp 127.0.0.1:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    asio::io_context io;
    H2Target target(io, replying(c.reply));
    Fetched got = fetch(io, requestTo(target));
    ASSERT_TRUE(got.failure);
    EXPECT_NE(got.failure->text().find(c.fragment), std::string::npos) << got.failure->text();
    EXPECT_EQ(got.failure->osLevel(), c.osLevel) << got.failure->text();
    // Shows that the whole request had arrived, so the failure stems from the scripted reply and
    // not from an earlier break.
    EXPECT_TRUE(target.seen.requestEnded);
  }
}

TEST(Http2ClientTest, CancellationEndsTheExchangeAtOnce) {
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"waiting for the head", replying(Reply::Stall)},
      {"reading the body",
       [] {
         Script script = answering("first, then nothing");
         // Stops after "first,", so the client has a head and some data but no end.
         script.stallAfter = 6;
         return script;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    H2Target target(io, c.script);
    OutboundRequest request = requestTo(target);
    asio::cancellation_signal cancel;
    Fetched got;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::optional<ClientResponse> response;
          co_await roundTrip(request, response, got);
          if (response) co_await readBody(*response, got);
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
    const std::size_t sent = c.script.stallAfter.value_or(0);
    // Cancelling too early would test a different wait, so the target must first have the whole
    // request and have handed over its share of the body.
    ASSERT_TRUE(runUntil(io, [&] { return target.seen.requestEnded && target.seen.bodyBytesSent == sent; }));
    if (sent > 0) {
      // Bytes that left the target need not have reached the client; a status shows that the head
      // was handed back and that reading can begin.
      ASSERT_TRUE(runUntil(io, [&] { return got.status == 200; }));
    }
    // Let whatever is already on its way arrive: the exchange is now waiting.
    while (io.poll() > 0) {
    }
    // Proves that the end below is caused by the signal and not by the exchange finishing on its
    // own.
    EXPECT_FALSE(done);
    // The slot is bound to the completion handler of co_spawn, which passes the signal on to
    // whatever operation the coroutine is suspended in.
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->text(), kCanceledText);
    EXPECT_FALSE(got.failure->osLevel());
    // Cancelling must also give up the connection, which the target sees as the end of its read.
    EXPECT_TRUE(runUntil(io, [&] { return target.seen.connectionEnded; }));
  }
}

TEST(Http2ClientTest, SpeaksHttp1WhenH2IsNotAgreedOrAProtocolSwitchIsAsked) {
  // Covers the WebSocket dial too: it offers nothing but HTTP/1.1.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  {
    SCOPED_TRACE("target without h2");
    asio::io_context io;
    // The target picks http/1.1 from the two names offered, so here the choice is made by the
    // server.
    H2Target target(io, http1(answer, false));
    Fetched got = fetch(io, requestTo(target));
    ASSERT_FALSE(got.failure) << got.failure->text();
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(target.seen.offered, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(target.seen.protocol, "http/1.1");
    EXPECT_TRUE(target.seen.http1Request.starts_with("GET /x HTTP/1.1\r\n")) << target.seen.http1Request;
  }
  {
    SCOPED_TRACE("protocol switch");
    asio::io_context io;
    // This target takes only h2, so the client itself has to leave that name out. HTTP/2 has no
    // Upgrade field, and a request that asks for a switch can be carried only by HTTP/1.1. The
    // handshake then agrees on no protocol at all, and the client still has to go on in HTTP/1.1.
    H2Target target(io, http1(answer, true));
    OutboundRequest request = requestTo(target);
    request.headers.add("Connection", "Upgrade");
    request.headers.add("Upgrade", "foo");
    Fetched got = fetch(io, request);
    ASSERT_FALSE(got.failure) << got.failure->text();
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(target.seen.offered, std::vector<std::string>{"http/1.1"});
    EXPECT_NE(target.seen.http1Request.find("Upgrade: foo\r\n"), std::string::npos)
        << target.seen.http1Request;
  }
  {
    SCOPED_TRACE("WebSocket dial");
    asio::io_context io;
    H2Target target(io, http1(answer, true));
    const std::string url = "wss://127.0.0.1:" + target.port() + "/ws";
    // Named: GCC 12 mishandles temporaries bound to references across a suspension.
    const net::ProxyEnvironment direct{};
    const Headers none;
    // Doubles as the sign that the dial has returned. A status of 200 switches no protocol, so the
    // checks look at what was offered and sent, not at the result.
    std::optional<websocket::ClientDialResult> dialed;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { dialed = co_await websocket::dial(url, none, direct); },
        asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return dialed.has_value(); }));
    EXPECT_EQ(target.seen.offered, std::vector<std::string>{"http/1.1"});
    EXPECT_TRUE(target.seen.http1Request.starts_with("GET /ws HTTP/1.1\r\n")) << target.seen.http1Request;
  }
}

}  // namespace
}  // namespace platform::http
