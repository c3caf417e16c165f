// The message connection on a real loopback TCP pair: a raw peer sends exact frame bytes
// and reads back what the connection answered.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/tcp_stream.hpp"
#include "platform/websocket/connection.hpp"
#include "test_support.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// With this token a co_await yields the error code as a value next to the result instead of
// throwing, so a read loop can simply stop at an error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One frame as the peer writes it. A client peer (facing our server role) masks with a
// fixed key; a server peer does not.
std::string frame(bool fin, int opcode, std::string_view payload, bool masked, unsigned rsv = 0) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | opcode));
  const unsigned char maskBit = masked ? 0x80 : 0;
  // The shortest of the three length forms is chosen. 125 fits the second byte itself; 300 becomes
  // the marker 126 and the bytes 0x01 0x2c; 200000 becomes the marker 127 and eight bytes ending
  // in 0x03 0x0d 0x40.
  if (payload.size() <= 125) {
    out.push_back(static_cast<char>(maskBit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    // Highest byte first. The cast to 64 bits keeps a shift by 56 defined even where size_t has
    // only 32 bits.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
    }
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  // The key index starts at 0 again in every frame, so a fragment is masked independently of the
  // one before it. An 'a' (0x61) in first place goes out as 0x61 ^ 0x37 = 0x56.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(masked ? payload[i] ^ key[i % 4] : payload[i]));
  }
  return out;
}

// The code comes first, high byte before low: 1001 is 0x03 0xe9. The result is never shorter than
// two bytes, so a close without a code is made by passing an empty payload to frame() instead.
std::string closePayload(int code, std::string_view reason) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  out.append(reason);
  return out;
}

// `payload` is held unmasked, whatever went over the wire. `key` keeps the mask as it was
// received, so that two frames' keys can be compared; it stays zero when `masked` is false.
struct Frame {
  bool fin;
  int opcode;
  bool masked;
  std::string payload;
  unsigned char key[4];
};

// Decodes what the connection wrote; fails the test on bytes that are no whole frames.
std::vector<Frame> decode(std::string_view bytes) {
  std::vector<Frame> frames;
  // Each pass takes one whole frame off the front. A break leaves the unfinished rest in `bytes`,
  // and that rest is what fails the expectation after the loop.
  while (!bytes.empty()) {
    Frame f{};
    // The cast to unsigned stops bytes from 0x80 up from being sign-extended when the length is
    // put together. The lambda does not check its index, so each group of bytes needs its size
    // check before it is read.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2) break;
    f.fin = b(0) & 0x80;
    // Only the low four bits are kept, so reserved bits set by the connection would go unnoticed
    // here.
    f.opcode = b(0) & 0x0f;
    f.masked = b(1) & 0x80;
    std::uint64_t length = b(1) & 0x7f;
    std::size_t pos = 2;
    if (length >= 126) {
      std::size_t n = length == 126 ? 2 : 8;
      if (bytes.size() < pos + n) break;
      // The 126 or 127 was only a marker and must be cleared before the real length is shifted in:
      // 0x01 0x2c gives (1 << 8) | 44 = 300.
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | b(pos + i);
      pos += n;
    }
    if (f.masked) {
      if (bytes.size() < pos + 4) break;
      for (int i = 0; i < 4; ++i) f.key[i] = b(pos + i);
      pos += 4;
    }
    if (bytes.size() < pos + length) break;
    f.payload = std::string(bytes.substr(pos, length));
    if (f.masked) {
      for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    }
    frames.push_back(std::move(f));
    // The frame owns a copy of its payload, so moving the view forward does not touch frames
    // already stored.
    bytes.remove_prefix(pos + length);
  }
  // An EXPECT is used because ASSERT cannot return from a function with a result; the frames
  // decoded so far still reach the caller.
  EXPECT_TRUE(bytes.empty()) << "trailing partial frame of " << bytes.size() << " bytes";
  return frames;
}

// A connection of the given role over loopback TCP, and the raw peer socket facing it.
class WebSocketFramesTest : public ::testing::Test {
 protected:
  // With `smallBuffers`, both ends' socket buffers are kept small, so that a write of a
  // few megabytes is certain to be still going while the peer does something else.
  void open(Role role, bool smallBuffers = false) {
    // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor
    // is needed for this one connection only and closes on return.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (smallBuffers) {
      // Accepted sockets take the listening socket's buffer sizes.
      acceptor.set_option(asio::socket_base::send_buffer_size(64 << 10));
      // The socket has to be opened by hand first, since options cannot be set on a closed one,
      // and the size is set before connecting because TCP settles its window scaling in the
      // handshake.
      peer_.open(tcp::v4());
      peer_.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    }
    // Connecting before accepting does not block the single thread: the system completes the
    // handshake for a listening socket and queues the connection until accept() takes it.
    peer_.connect(acceptor.local_endpoint());
    tcp::socket ours(io_);
    acceptor.accept(ours);
    // Ownership of the socket passes through the TCP stream to the message stream, so from here on
    // the test can end our side only through `connection_`.
    connection_ = std::make_unique<MessageStream>(std::make_unique<net::TcpStream>(std::move(ours)), role);
  }

  // Runs the coroutine to completion, bounded so that a fault cannot hang the test.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    // The wrapper sets `done` only if the body ran to its end. An exception from the body is
    // rethrown by the completion handler, leaves through run_for() and fails the test.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // This returns as soon as no work is left, so coroutines the body has spawned are also driven
    // to their end, within the same 20 seconds.
    io_.run_for(std::chrono::seconds(20));
    // A context that ran out of work counts as stopped, and a later run would return at once
    // without this.
    io_.restart();
    // A failed ASSERT leaves only this function and not the calling test, so callers still check
    // what they use afterwards.
    ASSERT_TRUE(done) << "timed out";
  }

  // Taking the string by value lets the coroutine's frame own the bytes for as long as the write
  // is suspended. A failed write throws and ends up in run().
  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(peer_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Reads from the peer until `n` bytes came or the connection ended (bounded by a
  // receive time-out so that a fault cannot hang the test).
  std::string readPeer(std::size_t n = SIZE_MAX) {
    unit_support::limitBlockingReads(peer_, 10);
    std::string out;
    boost::system::error_code ec;
    char buffer[65536];
    // These reads block the only thread, so nothing of the connection progresses meanwhile:
    // whatever is expected must have been written before. With `n` = 0 nothing is read at all.
    while (out.size() < n) {
      // The cap at the bytes still missing leaves anything beyond `n` in the socket.
      std::size_t got = peer_.read_some(asio::buffer(buffer, std::min(sizeof buffer, n - out.size())), ec);
      // End of stream, reset and time-out all end the loop alike, and the bytes that came before
      // are returned.
      if (ec) break;
      out.append(buffer, got);
    }
    return out;
  }

  // Declared first so that it is destroyed last: both the peer socket and the connection are bound
  // to it.
  asio::io_context io_;
  tcp::socket peer_{io_};
  std::unique_ptr<MessageStream> connection_;
};

// One scripted input and all that must follow from it. Rows are filled in by position, so the
// order of the fields matters.
struct ReadCase {
  const char* name;
  Role role;
  std::string input;
  // Messages delivered before the failure, as "<type>:<payload>".
  std::vector<std::string> messages;
  std::string failure;
  // Frames the connection answered with, as "<opcode>:<payload>".
  std::vector<std::string> answers;
  // Stays 0 for failures that carry no close code, such as framing violations; an unexpected end
  // of the stream counts as 1006.
  int closeCode = 0;
};

TEST_F(WebSocketFramesTest, ReadingFollowsTheFramingRules) {
  // Frames from a client (to our server role) are masked, from a server not.
  auto c = [](bool fin, int opcode, std::string_view payload, unsigned rsv = 0) {
    return frame(fin, opcode, payload, true, rsv);
  };
  auto s = [](bool fin, int opcode, std::string_view payload) { return frame(fin, opcode, payload, false); };
  // The peer shuts down its sending side after each input, so every case that has neither a close
  // frame nor a violation ends with this text.
  const std::string eof = "websocket: close 1006 (abnormal closure): unexpected EOF";
  std::string big(200000, '\0');
  // The i / 251 term shifts the pattern from one stretch to the next, so it does not repeat every
  // 256 bytes: index 0 holds 0, index 256 holds 1793 mod 256 = 1. A lost or swapped block would
  // therefore show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string mid(300, 'm');
  // One byte more than a control frame may carry.
  const std::string tooLong(126, 'x');
  // The explicit size keeps the zero bytes. After the two header bytes come eight length bytes,
  // 0x80 to 0x01, and four key bytes, 14 in all; no payload follows, so the length alone has to
  // cause the failure.
  const std::string topBitLength("\x82\xff\x80\0\0\0\0\0\0\x01\x01\x02\x03\x04", 14);

  // A valid close is answered with its code but without its reason. A violation is answered with
  // 1002 and the failure text minus its "websocket: " prefix, several violations being joined in
  // one text. The exceeded read limit and a plain end of stream get no answer.
  const std::vector<ReadCase> cases = {
      {"fragments with a ping between them",
       Role::server,
       c(false, kText, "Hel") + c(true, kPing, "are you there") + c(false, kContinuation, "l") +
           c(true, kContinuation, "o"),
       {"1:Hello"},
       eof,
       {"10:are you there"},
       1006},
      {"binary, large and 16-bit lengths, pong dropped",
       Role::server,
       c(true, kPong, "x") + c(true, kBinary, std::string("\0\xff", 2)) + c(true, kBinary, big) +
           c(true, kBinary, mid),
       {std::string("2:\0\xff", 4), "2:" + big, "2:" + mid},
       eof,
       {},
       1006},
      {"text is not checked for UTF-8",
       Role::server,
       c(true, kText, "\xff\xfe\xc0"),
       {"1:\xff\xfe\xc0"},
       eof,
       {},
       1006},
      {"empty message", Role::server, c(true, kBinary, ""), {"2:"}, eof, {}, 1006},
      {"close with code and reason",
       Role::server,
       c(true, kClose, closePayload(1001, "bye")),
       {},
       "websocket: close 1001 (going away): bye",
       {"8:" + closePayload(1001, "")},
       1001},
      {"close without code",
       Role::server,
       c(true, kClose, ""),
       {},
       "websocket: close 1005 (no status)",
       {"8:"},
       1005},
      {"close with an unnamed code",
       Role::server,
       c(true, kClose, closePayload(4000, "x")),
       {},
       "websocket: close 4000: x",
       {"8:" + closePayload(4000, "")},
       4000},
      {"reserved bits",
       Role::server,
       c(true, kText, "a", 0x40),
       {},
       "websocket: unexpected reserved bits 0x40",
       {"8:" + closePayload(1002, "unexpected reserved bits 0x40")}},
      {"several violations in one frame",
       Role::server,
       frame(false, 3, "", false, 0x70),
       {},
       "websocket: unexpected reserved bits 0x70, unknown opcode 3, bad MASK",
       {"8:" + closePayload(1002, "unexpected reserved bits 0x70, unknown opcode 3, bad MASK")}},
      {"unmasked frame from a client",
       Role::server,
       s(true, kText, "a"),
       {},
       "websocket: bad MASK",
       {"8:" + closePayload(1002, "bad MASK")}},
      {"control frame of 126 bytes",
       Role::server,
       c(true, kPing, tooLong),
       {},
       "websocket: control frame length > 125",
       {"8:" + closePayload(1002, "control frame length > 125")}},
      {"fragmented control frame",
       Role::server,
       c(false, kPing, "p"),
       {},
       "websocket: control frame not final",
       {"8:" + closePayload(1002, "control frame not final")}},
      {"continuation outside a message",
       Role::server,
       c(true, kText, "a") + c(true, kContinuation, "b"),
       {"1:a"},
       "websocket: continuation after final message frame",
       {"8:" + closePayload(1002, "continuation after final message frame")}},
      {"new message inside a fragmented one",
       Role::server,
       c(false, kText, "a") + c(true, kBinary, "b"),
       {},
       "websocket: message start before final message frame",
       {"8:" + closePayload(1002, "message start before final message frame")}},
      {"invalid close code",
       Role::server,
       c(true, kClose, closePayload(1005, "")),
       {},
       "websocket: invalid close code",
       {"8:" + closePayload(1002, "invalid close code")}},
      {"close reason not UTF-8",
       Role::server,
       c(true, kClose, closePayload(1000, "\xc3\x28")),
       {},
       "websocket: invalid utf8 payload in close frame",
       {"8:" + closePayload(1002, "invalid utf8 payload in close frame")}},
      {"64-bit length with the top bit set",
       Role::server,
       topBitLength,
       {},
       "websocket: read limit exceeded",
       {}},
      {"EOF inside a frame", Role::server, c(true, kText, "abc").substr(0, 4), {}, eof, {}, 1006},

      {"client: fragments and a ping",
       Role::client,
       s(false, kBinary, "ab") + s(true, kPing, "p") + s(true, kContinuation, "cd"),
       {"2:abcd"},
       eof,
       {"10:p"},
       1006},
      {"client: masked frame from a server",
       Role::client,
       c(true, kText, "a"),
       {},
       "websocket: bad MASK",
       {"8:" + closePayload(1002, "bad MASK")}},
      {"client: close answered masked",
       Role::client,
       s(true, kClose, closePayload(1000, "")),
       {},
       "websocket: close 1000 (normal)",
       {"8:" + closePayload(1000, "")},
       1000},
  };

  for (const ReadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The socket of the previous case is connected and half shut down, so open() needs a new one
    // to connect.
    peer_ = tcp::socket(io_);
    open(tc.role);
    std::vector<std::string> messages;
    ReadResult last;
    run([&]() -> asio::awaitable<void> {
      // Reading starts only when the whole input has been handed to the system, so an input has to
      // fit into the socket buffers of both ends.
      co_await send(tc.input);
      // Only the sending half is closed: the connection sees the end of the stream but can still
      // deliver its answers.
      peer_.shutdown(tcp::socket::shutdown_send);
      for (;;) {
        ReadResult r = co_await connection_->readMessage();
        if (r.failure) {
          last = std::move(r);
          break;
        }
        messages.push_back(std::to_string(r.type) + ":" + r.payload);
      }
      // A failed read stays failed.
      ReadResult again = co_await connection_->readMessage();
      // value_or() keeps a second read that wrongly succeeds from dereferencing an empty optional;
      // the texts are compared instead.
      EXPECT_EQ(again.failure.value_or(net::Failure{}).text(), last.failure->text());
    });
    EXPECT_EQ(messages, tc.messages);
    // Stops here if run() timed out and left `last` without a failure, since the next lines
    // dereference it.
    ASSERT_TRUE(last.failure);
    EXPECT_EQ(last.failure->text(), tc.failure);
    EXPECT_FALSE(last.failure->osLevel());
    EXPECT_EQ(last.closeCode, tc.closeCode);
    // The answers went out before the read failed. The connection is closed only after
    // they were read: input it left unread makes the system reset the connection.
    std::size_t answerBytes = 0;
    for (const std::string& a : tc.answers) {
      // Two header bytes, four key bytes if we are the client, and what follows the colon. "10:are
      // you there" gives 2 + 0 + 16 - 2 - 1 = 15. This holds for answers of up to 125 bytes, which
      // need no extended length.
      answerBytes += 2 + (tc.role == Role::client ? 4 : 0) + a.size() - a.find(':') - 1;
    }
    std::string answered = readPeer(answerBytes);
    connection_->close();
    std::vector<std::string> answers;
    for (const Frame& f : decode(answered)) {
      EXPECT_TRUE(f.fin);
      // The role decides the masking of control frames as well: answers from a client are masked,
      // those from a server are not.
      EXPECT_EQ(f.masked, tc.role == Role::client) << "opcode " << f.opcode;
      answers.push_back(std::to_string(f.opcode) + ":" + f.payload);
    }
    EXPECT_EQ(answers, tc.answers);
  }
}

TEST_F(WebSocketFramesTest, ClientSplitsMessagesIntoMaskedFramesOf4096Bytes) {
  open(Role::client);
  // 5000 bytes are one full frame of 4096 and a rest of 904.
  std::string message(5000, 'q');
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await connection_->writeMessage(kBinary, message));
    // An empty message must still produce a frame, or the receiver would never learn of it.
    EXPECT_TRUE(co_await connection_->writeMessage(kText, ""));
  });
  // The read below runs to the end of the connection, so without closing first it would wait for
  // the receive time-out. The bytes already written are still delivered.
  connection_->close();
  std::vector<Frame> frames = decode(readPeer());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, kBinary);
  EXPECT_FALSE(frames[0].fin);
  EXPECT_EQ(frames[0].payload.size(), 4096u);
  EXPECT_EQ(frames[1].opcode, kContinuation);
  EXPECT_TRUE(frames[1].fin);
  EXPECT_EQ(frames[0].payload + frames[1].payload, message);
  EXPECT_NE(std::memcmp(frames[0].key, frames[1].key, 4), 0) << "each frame needs a key of its own";
  EXPECT_EQ(frames[2].opcode, kText);
  EXPECT_TRUE(frames[2].fin);
  EXPECT_EQ(frames[2].payload, "");
  for (const Frame& f : frames) EXPECT_TRUE(f.masked);
}

TEST_F(WebSocketFramesTest, ServerSendsEachMessageAsOneUnmaskedFrame) {
  open(Role::server);
  // Above 65535, so the server has to use the 64-bit length; the differing last byte shows whether
  // the end of the message arrived in its place.
  std::string message(100000, 'q');
  message[99999] = 'z';
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await connection_->writeMessage(kText, message));
    EXPECT_TRUE(co_await connection_->writeMessage(kPing, "p"));
  });
  connection_->close();
  std::vector<Frame> frames = decode(readPeer());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_FALSE(frames[0].masked);
  EXPECT_EQ(frames[0].opcode, kText);
  EXPECT_EQ(frames[0].payload, message);
  EXPECT_EQ(frames[1].opcode, kPing);
  EXPECT_EQ(frames[1].payload, "p");
}

TEST_F(WebSocketFramesTest, RefusedWrites) {
  open(Role::client);
  run([&]() -> asio::awaitable<void> {
    // 126 bytes is the first size refused for a control frame.
    auto written = co_await connection_->writeMessage(kPing, std::string(126, 'x'));
    // The conditional turns a write that wrongly succeeds into an empty text, which fails the
    // comparison without asking a success for its error.
    EXPECT_EQ(!written ? written.error().text() : "", "websocket: invalid control frame");
    written = co_await connection_->writeMessage(3, "x");
    EXPECT_EQ(!written ? written.error().text() : "", "websocket: bad write message type");
    // This close is accepted and ends the sending side: later messages are refused, and so is a
    // second close.
    EXPECT_TRUE(co_await connection_->writeMessage(kClose, closePayload(1000, "")));
    written = co_await connection_->writeMessage(kText, "late");
    EXPECT_EQ(!written ? written.error().text() : "", "websocket: close sent");
    written = co_await connection_->writeMessage(kClose, "");
    EXPECT_EQ(!written ? written.error().text() : "", "websocket: close sent");
  });
  connection_->close();
  std::vector<Frame> frames = decode(readPeer());
  // The single frame also shows that the two writes refused before the close left no bytes behind.
  ASSERT_EQ(frames.size(), 1u) << "nothing may follow the close frame";
  EXPECT_EQ(frames[0].opcode, kClose);
}

// A pong that the reader owes while the writer is in the middle of a large message waits
// for the message to end: frames never interleave on the wire.
TEST_F(WebSocketFramesTest, ReaderAnswersWaitForTheWriter) {
  open(Role::server, true);
  // Far more than the socket buffers hold, so the write is still going when the ping
  // arrives; small enough to be written well within the second that the pong may wait.
  std::string message(4 << 20, 'w');
  std::string received;
  run([&]() -> asio::awaitable<void> {
    bool written = false;
    // Started before the reader and before the ping is sent, so the message is already under way
    // when the pong falls due.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await connection_->writeMessage(kBinary, message));
          written = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // A ping is answered inside readMessage() and not returned, so this read ends only when
          // the connection is closed below.
          ReadResult r = co_await connection_->readMessage();
          EXPECT_TRUE(r.failure);
        },
        asio::detached);
    co_await send(frame(true, kPing, "between", true));
    // Read until the pong has come after the whole message.
    char buffer[1 << 16];
    // 4194304 payload bytes, 2 + 8 header bytes for the 64-bit length, then the pong's 2 header
    // bytes and the 7 letters of "between".
    const std::size_t expected = message.size() + 10 + 2 + 7;
    while (received.size() < expected) {
      // The read must be asynchronous: a blocking one would hold the only thread, the writer could
      // not go on, and neither side would advance.
      auto [ec, n] = co_await peer_.async_read_some(asio::buffer(buffer), kTuple);
      if (ec) break;
      received.append(buffer, n);
    }
    EXPECT_TRUE(written);
    connection_->close();
  });
  std::vector<Frame> frames = decode(received);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, kBinary);
  EXPECT_EQ(frames[0].payload.size(), message.size());
  EXPECT_EQ(frames[1].opcode, kPong);
  EXPECT_EQ(frames[1].payload, "between");
}

TEST_F(WebSocketFramesTest, CloseEndsPendingReadsAtOnce) {
  open(Role::server);
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          ReadResult r = co_await connection_->readMessage();
          // The failure names our own closing, not an end of stream, and the close code stays 0
          // because no close frame came from the peer.
          EXPECT_NE(r.failure.value_or(net::Failure{}).text().find("use of closed network connection"),
                    std::string::npos);
          EXPECT_EQ(r.closeCode, 0);
          auto written = co_await connection_->writeMessage(kText, "x");
          EXPECT_FALSE(written);
        },
        asio::detached);
    co_await send("");  // lets the reader start waiting
    // The body ends here, but run() keeps driving the context until the reader has finished, so
    // the reader's expectations are still evaluated.
    connection_->close();
  });
}

TEST_F(WebSocketFramesTest, ResetByThePeerIsAnOperatingSystemFailure) {
  open(Role::server);
  // Lingering for zero seconds makes close() reset the connection instead of ending it in order,
  // so the read meets a system error and not the end of the stream.
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();
  run([&]() -> asio::awaitable<void> {
    ReadResult r = co_await connection_->readMessage();
    net::Failure failure = r.failure.value_or(net::Failure{});
    // Unlike an end of stream or a framing violation, which are not counted as failures of the
    // operating system.
    EXPECT_TRUE(failure.osLevel()) << failure.text();
    EXPECT_TRUE(failure.text().starts_with("read tcp")) << failure.text();
  });
}

}  // namespace
}  // namespace platform::websocket
