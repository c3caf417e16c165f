// The two message pumps of a session and the session around them, over real loopback
// sockets: a client peer and a target peer speak to the gateway's two connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fault.hpp"
#include "platform/log/line_writer.hpp"
#include "platform/net/tcp_stream.hpp"
#include "platform/text/printf.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/ws_proxy.hpp"
#include "proxy/ws_pump.hpp"
#include "test_support.hpp"
#include "ws_session_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using tcp = asio::ip::tcp;

using unit_support::RecordingLogger;
using namespace ws_session_support;

// Two connections facing each other over loopback TCP: the first speaks as `first`. With
// `smallBuffers` the bytes in flight from the first to the second are few, so that a
// writer soon waits for its reader.
std::pair<std::unique_ptr<ws::MessageStream>, std::unique_ptr<ws::MessageStream>> connectedPair(
    asio::io_context& io, ws::Role first, bool smallBuffers = false) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket a(io);
  tcp::socket b(io);
  if (smallBuffers) {
    // Accepted sockets take the listening socket's buffer sizes.
    acceptor.set_option(asio::socket_base::receive_buffer_size(16 << 10));
    a.open(tcp::v4());
    a.set_option(asio::socket_base::send_buffer_size(16 << 10));
  }
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  const ws::Role second = first == ws::Role::client ? ws::Role::server : ws::Role::client;
  return {
      std::make_unique<ws::MessageStream>(std::make_unique<platform::net::TcpStream>(std::move(a)), first),
      std::make_unique<ws::MessageStream>(std::make_unique<platform::net::TcpStream>(std::move(b)), second)};
}

// Fails "fail", drops "drop", turns "to binary" into the binary "converted", passes the rest.
WsMsgHandlerResult testHook(const RequestValues& context, int type, std::string payload) {
  EXPECT_EQ(context.at("targetURL"), "ws://127.0.0.1:1/x");
  if (payload == "fail") return {0, "", "refused by the hook"};
  if (payload == "drop") return {type, "", std::nullopt};
  if (payload == "to binary") return {ws::kBinary, "converted", std::nullopt};
  return {type, std::move(payload), std::nullopt};
}

struct Received {
  int type;
  std::string payload;
  bool operator==(const Received&) const = default;
};

// A client peer, the gateway's client connection (`backend`), its target connection
// (`user`) and a target peer, all on one io_context: the session's own, or one it shares.
struct Session {
  std::unique_ptr<asio::io_context> own;
  asio::io_context& io;
  std::unique_ptr<ws::MessageStream> clientPeer, backend, user, targetPeer;
  const RequestValues context{{"targetURL", "ws://127.0.0.1:1/x"}};
  RecordingLogger log;

  // With `slowTarget`, the gateway's writes to the target soon wait for the target.
  explicit Session(asio::io_context* shared = nullptr, bool slowTarget = false)
      : own(shared ? nullptr : std::make_unique<asio::io_context>()), io(shared ? *shared : *own) {
    std::tie(clientPeer, backend) = connectedPair(io, ws::Role::client);
    std::tie(user, targetPeer) = connectedPair(io, ws::Role::client, slowTarget);
  }

  switchWsProtocolCopier copier(WsMsgHandler clientHook, WsMsgHandler serviceHook) const {
    return {user.get(), backend.get(), std::move(clientHook), std::move(serviceHook)};
  }

  // Runs until nothing is left to do; true unless the generous deadline came first.
  bool run() {
    io.run_for(std::chrono::seconds(20));
    return io.stopped();
  }
};

TEST(WsPumpTest, HooksMayFailDropOrReplaceMessages) {
  Session s;
  std::vector<Received> atTarget;
  std::vector<Received> atClient;
  std::string ended;
  const std::function<void(const platform::net::Failure&)> onEnd = [&](const platform::net::Failure& f) {
    ended = f.text();
  };
  asio::co_spawn(s.io, runSession(s.copier(testHook, testHook), s.context, s.log, onEnd), asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        for (const char* text : {"fail", "drop", "to binary", "plain"}) {
          EXPECT_TRUE(co_await s.clientPeer->writeMessage(ws::kText, text));
        }
        for (int i = 0; i < 2; ++i) {
          auto in = co_await s.targetPeer->readMessage();
          if (in.failure) break;
          atTarget.push_back({in.type, in.payload});
        }
        for (const char* text : {"drop", "to binary"}) {
          EXPECT_TRUE(co_await s.targetPeer->writeMessage(ws::kText, text));
        }
        auto in = co_await s.clientPeer->readMessage();
        if (!in.failure) atClient.push_back({in.type, in.payload});
        // The client leaves; its pump reports the close, and the session ends.
        EXPECT_TRUE(co_await s.clientPeer->writeMessage(ws::kClose, std::string("\x03\xe9", 2)));
        co_await readUntilFailure(*s.clientPeer);
        co_await readUntilFailure(*s.targetPeer);
        s.clientPeer->close();
        s.targetPeer->close();
      },
      asio::detached);
  ASSERT_TRUE(s.run());

  EXPECT_EQ(atTarget, (std::vector<Received>{{ws::kBinary, "converted"}, {ws::kText, "plain"}}));
  EXPECT_EQ(atClient, (std::vector<Received>{{ws::kBinary, "converted"}}));
  EXPECT_EQ(ended, "websocket: close 1001 (going away)");
  // What follows is the other pump meeting the closed connections.
  ASSERT_GE(s.log.records.size(), 8u);
  s.log.records.resize(8);
  const std::vector<std::string> expected = {
      "I copyFromBackend recv: fail",
      "E error: copyFromBackend: refused by the hook",
      "I copyFromBackend recv: drop",
      "I copyFromBackend recv: to binary",
      "I copyFromBackend recv: plain",
      "I copyToBackend recv: drop",
      "I copyToBackend recv: to binary",
      "E error: copyFromBackend ReadMessage: websocket: close 1001 (going away)",
  };
  EXPECT_EQ(s.log.records, expected);
}

// A hook that throws ends the session as a failed read or write does: a record of the
// fault, the failure handed to the session, both connections closed, the session over.
TEST(WsPumpTest, AHookThatThrowsEndsTheSession) {
  for (const ThrowingHookCase& c : kThrowingHookCases) {
    SCOPED_TRACE(c.name);
    Session s;
    const WsMsgHandler throwing = throwingHook;
    std::vector<std::string> ended;
    const std::function<void(const platform::net::Failure&)> onEnd = [&](const platform::net::Failure& f) {
      ended.push_back(f.text());
    };
    bool sessionReturned = false;
    asio::co_spawn(s.io,
                   runSession(c.clientHookThrows ? s.copier(throwing, {}) : s.copier({}, throwing), s.context,
                              s.log, onEnd),
                   [&](std::exception_ptr fault) {
                     EXPECT_FALSE(fault);
                     sessionReturned = true;
                   });
    std::string clientSaw, targetSaw;
    asio::co_spawn(
        s.io,
        [&]() -> asio::awaitable<void> {
          ws::MessageStream& sender = c.clientHookThrows ? *s.clientPeer : *s.targetPeer;
          EXPECT_TRUE(co_await sender.writeMessage(ws::kText, "hello"));
          co_return;
        },
        asio::detached);
    asio::co_spawn(
        s.io, [&]() -> asio::awaitable<void> { clientSaw = co_await readUntilFailure(*s.clientPeer); },
        asio::detached);
    asio::co_spawn(
        s.io, [&]() -> asio::awaitable<void> { targetSaw = co_await readUntilFailure(*s.targetPeer); },
        asio::detached);
    ASSERT_TRUE(s.run());

    EXPECT_TRUE(sessionReturned);
    EXPECT_EQ(ended, std::vector<std::string>{"hook broke"});
    // Both connections were closed without a close frame.
    EXPECT_EQ(clientSaw, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(targetSaw, "websocket: close 1006 (abnormal closure): unexpected EOF");
    ASSERT_GE(s.log.records.size(), 2u);
    EXPECT_EQ(s.log.records[1], c.faultRecord) << ::testing::PrintToString(s.log.records);
  }
}

// Whatever ends the session's waiting early, the session closes both connections and
// leaves only once both pumps are over, then passes the cause on.
TEST(WsPumpTest, ASessionWhoseWaitingEndsEarlyStillEndsItsPumps) {
  struct Case {
    const char* name;
    bool cancel;  // else the handler of the first failure throws
  };
  for (const Case& c : {Case{"waiting task cancelled", true}, Case{"end handler throws", false}}) {
    SCOPED_TRACE(c.name);
    Session s;
    const std::function<void(const platform::net::Failure&)> onEnd = [](const platform::net::Failure&) {
      throw std::runtime_error("no room for the record");
    };
    asio::cancellation_signal cancel;
    std::string sessionFault;
    asio::co_spawn(s.io, runSession(s.copier({}, {}), s.context, s.log, onEnd),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr fault) {
                     sessionFault = platform::faultText(fault);
                     // The pumps are over: nothing touches the session's objects any more.
                     s.user.reset();
                     s.backend.reset();
                   }));
    std::string clientSaw, targetSaw;
    asio::co_spawn(
        s.io,
        [&]() -> asio::awaitable<void> {
          if (c.cancel) {
            // Both pumps are waiting for a message by the time this runs.
            co_await asio::post(s.io, asio::use_awaitable);
            cancel.emit(asio::cancellation_type::terminal);
          } else {
            EXPECT_TRUE(co_await s.clientPeer->writeMessage(ws::kClose, std::string("\x03\xe8", 2)));
          }
          clientSaw = co_await readUntilFailure(*s.clientPeer);
        },
        asio::detached);
    asio::co_spawn(
        s.io, [&]() -> asio::awaitable<void> { targetSaw = co_await readUntilFailure(*s.targetPeer); },
        asio::detached);
    ASSERT_TRUE(s.run());

    const std::string cancelled = boost::system::error_code(asio::error::operation_aborted).message();
    EXPECT_THAT(sessionFault, ::testing::HasSubstr(c.cancel ? cancelled : "no room for the record"));
    EXPECT_FALSE(s.user);
    // The client's own close is answered before the connection goes.
    EXPECT_EQ(clientSaw, c.cancel ? "websocket: close 1006 (abnormal closure): unexpected EOF"
                                  : "websocket: close 1000 (normal)");
    EXPECT_EQ(targetSaw, "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
}

// Messages that arrive together, a large one among small ones, leave whole and in order on
// both legs: a pump that waits for its connection to become readable must not miss bytes
// already read, and a large message must not disturb the ones after it.
TEST(WsPumpTest, LargeAndSmallMessagesArrivingTogetherAreRelayedInOrder) {
  Session s;
  std::string large(300 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const std::vector<Received> sent = {
      {ws::kText, "a"}, {ws::kBinary, large}, {ws::kText, "b"}, {ws::kText, "c"}};

  std::vector<Received> atTarget, atClient;
  const std::function<void(const platform::net::Failure&)> ignored = [](const platform::net::Failure&) {};
  asio::co_spawn(s.io, runSession(s.copier({}, {}), s.context, s.log, ignored), asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        // Writes queue on each peer and go out back to back.
        for (const Received& m : sent) EXPECT_TRUE(co_await s.clientPeer->writeMessage(m.type, m.payload));
        for (std::size_t i = sent.size(); i-- > 0;) {
          EXPECT_TRUE(co_await s.targetPeer->writeMessage(sent[i].type, sent[i].payload));
        }
      },
      asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        while (atTarget.size() < sent.size()) {
          ws::ReadResult in = co_await s.targetPeer->readMessage();
          if (in.failure) break;
          atTarget.push_back({in.type, std::move(in.payload)});
        }
        while (atClient.size() < sent.size()) {
          ws::ReadResult in = co_await s.clientPeer->readMessage();
          if (in.failure) break;
          atClient.push_back({in.type, std::move(in.payload)});
        }
        s.clientPeer->close();
        s.targetPeer->close();
      },
      asio::detached);
  ASSERT_TRUE(s.run());

  EXPECT_TRUE(atTarget == sent) << atTarget.size() << " messages at the target";
  const std::vector<Received> reversed(sent.rbegin(), sent.rend());
  EXPECT_TRUE(atClient == reversed) << atClient.size() << " messages at the client";
}

// A pump whose write waits for a slow target keeps what it had read past the message:
// meanwhile another session on the same loop reads through the buffer the loop's
// connections share, and the first session's messages still arrive whole and in order.
TEST(WsPumpTest, MessagesReadBeforeAWriteWaitsOutlastOtherSessionsOfTheLoop) {
  asio::io_context io;
  Session slow(&io, true);
  Session busy(&io);
  const std::function<void(const platform::net::Failure&)> ignored = [](const platform::net::Failure&) {};
  for (Session* s : {&slow, &busy}) {
    asio::co_spawn(io, runSession(s->copier({}, {}), s->context, s->log, ignored), asio::detached);
  }
  // Messages of 40 KiB, three or so to a read of the gateway, far more than the slow
  // target's connection holds in flight.
  auto message = [](char session, int i) {
    std::string m(40 * 1024, session);
    std::snprintf(m.data(), 16, "%c%06d", session, i);
    return m;
  };
  constexpr int kMessages = 40;
  int slowReceived = 0, busyReceived = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kMessages; ++i)
          EXPECT_TRUE(co_await slow.clientPeer->writeMessage(ws::kBinary, message('s', i)));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The busy session's traffic passes while the slow one waits for its target ...
        for (int i = 0; i < kMessages; ++i) {
          EXPECT_TRUE(co_await busy.clientPeer->writeMessage(ws::kBinary, message('b', i)));
          ws::ReadResult in = co_await busy.targetPeer->readMessage();
          if (in.failure || in.payload != message('b', i)) break;
          ++busyReceived;
        }
        // ... which only then reads.
        for (int i = 0; i < kMessages; ++i) {
          ws::ReadResult in = co_await slow.targetPeer->readMessage();
          EXPECT_TRUE(!in.failure && in.payload == message('s', i)) << "message " << i;
          if (in.failure || in.payload != message('s', i)) break;
          ++slowReceived;
        }
        for (Session* s : {&slow, &busy}) {
          s->clientPeer->close();
          s->targetPeer->close();
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(io.stopped());
  EXPECT_EQ(busyReceived, kMessages);
  EXPECT_EQ(slowReceived, kMessages);
}

// A logger whose records are handed over to a writer that another thread keeps busy
// until the test lets it go, as the process logger hands long records over to the thread
// writing the log.
class HandingOverLogger final : public Logger {
 public:
  HandingOverLogger()
      : writer_(
            [this](std::string_view line) {
              std::unique_lock lock(mutex_);
              if (line == "busy") {
                busy_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
              } else {
                written_.push_back(std::string(line));
              }
              return 0;
            },
            [](std::string_view, int) {}) {}

  void log(LogLevel, std::string_view, std::span<const platform::FormatArg>) override {}
  platform::PendingLine logHandedOff(LogLevel, std::string_view format,
                                     std::span<const platform::FormatArg> args) override {
    std::string line = platform::formatText(format, args);
    platform::PendingLine pending = writer_.write(line);
    if (pending) handedOver = true;
    return pending;
  }

  // Writes a line of another thread, which holds the writer until release().
  std::thread occupy() {
    std::thread writing([this] {
      std::string busy = "busy";
      writer_.write(busy);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return busy_; });
    return writing;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> writtenLines() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  bool handedOver = false;  // on the loop's thread

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool released_ = false;
  std::vector<std::string> written_;
  platform::LineWriter writer_;
};

// A message whose record was handed over goes on once the record is written, not before,
// and whole, though other sessions of the loop read through the shared buffer meanwhile.
TEST(WsPumpTest, AMessageWaitsForItsHandedOverRecord) {
  asio::io_context io;
  Session waiting(&io);
  Session other(&io);
  HandingOverLogger handingOver;
  std::thread writing = handingOver.occupy();
  const std::function<void(const platform::net::Failure&)> ignored = [](const platform::net::Failure&) {};
  asio::co_spawn(io, runSession(waiting.copier({}, {}), waiting.context, handingOver, ignored),
                 asio::detached);
  asio::co_spawn(io, runSession(other.copier({}, {}), other.context, other.log, ignored), asio::detached);

  const std::string message(4000, 'w');
  const std::string otherMessage(4000, 'o');
  bool sentOnEarly = true;
  std::vector<std::string> writtenBefore;
  std::string arrived;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await waiting.clientPeer->writeMessage(ws::kBinary, message));
        while (!handingOver.handedOver) co_await asio::post(io, asio::use_awaitable);
        // A message written on at once would be at the target by now.
        sentOnEarly = waiting.targetPeer->readNow().kind != ws::MessageStream::Incoming::Kind::idle;
        EXPECT_TRUE(co_await other.clientPeer->writeMessage(ws::kBinary, otherMessage));
        ws::ReadResult in = co_await other.targetPeer->readMessage();
        EXPECT_EQ(in.payload, otherMessage);
        handingOver.release();
        in = co_await waiting.targetPeer->readMessage();
        writtenBefore = handingOver.writtenLines();
        arrived = in.payload;
        for (Session* s : {&waiting, &other}) {
          s->clientPeer->close();
          s->targetPeer->close();
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  handingOver.release();
  writing.join();
  ASSERT_TRUE(io.stopped());

  EXPECT_FALSE(sentOnEarly);
  EXPECT_EQ(writtenBefore, std::vector<std::string>{"copyFromBackend recv: " + message});
  EXPECT_TRUE(arrived == message) << arrived.size() << " bytes arrived";
}

// A session that nobody ends is freed with its loop: destroyed with its waits pending, it
// lets go of its connections and of what it was given.
TEST(WsPumpTest, ASessionIsFreedWhenItsLoopGoesAway) {
  auto log = std::make_shared<RecordingLogger>();
  {
    Session s;
    startSession(std::move(s.backend), std::move(s.user), {}, {}, {}, log,
                 [](platform::http::ResponseWriter&, std::string_view) {});
    s.io.poll();
    EXPECT_EQ(log.use_count(), 2);
  }
  EXPECT_EQ(log.use_count(), 1);
}

}  // namespace
}  // namespace gateway::proxy
