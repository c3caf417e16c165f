// The two message pumps of a session with hooks installed, over real loopback sockets:
// a client peer and a target peer speak to the gateway's two connections.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/tcp_stream.hpp"
#include "platform/printf.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/ws_pump.hpp"
#include "test_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace ws = platform::websocket;
using tcp = asio::ip::tcp;

using unit_support::RecordingLogger;

// Two connections facing each other over loopback TCP: the first speaks as `first`.
std::pair<std::unique_ptr<ws::Connection>, std::unique_ptr<ws::Connection>> connectedPair(
    asio::io_context& io, ws::Role first) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket a(io);
  tcp::socket b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  const ws::Role second = first == ws::Role::client ? ws::Role::server : ws::Role::client;
  return {std::make_unique<ws::Connection>(std::make_unique<platform::net::TcpStream>(std::move(a)), first),
          std::make_unique<ws::Connection>(std::make_unique<platform::net::TcpStream>(std::move(b)), second)};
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

TEST(WsPumpTest, HooksMayFailDropOrReplaceMessages) {
  asio::io_context io;
  auto [clientPeer, backend] = connectedPair(io, ws::Role::client);
  auto [user, targetPeer] = connectedPair(io, ws::Role::client);

  switchWsProtocolCopier copier{user.get(), backend.get(), testHook, testHook};
  const RequestValues context{{"targetURL", "ws://127.0.0.1:1/x"}};
  PumpReports errc(io.get_executor());
  RecordingLogger log;

  std::vector<Received> atTarget;
  std::vector<Received> atClient;
  std::string ended;
  asio::co_spawn(io, copier.copyFromBackend(context, errc, log), asio::detached);
  asio::co_spawn(io, copier.copyToBackend(context, errc, log), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const char* text : {"fail", "drop", "to binary", "plain"}) {
      EXPECT_FALSE(co_await clientPeer->writeMessage(ws::kText, text));
    }
    for (int i = 0; i < 2; ++i) {
      auto in = co_await targetPeer->readMessage();
      if (in.failure) break;
      atTarget.push_back({in.type, in.payload});
    }
    for (const char* text : {"drop", "to binary"}) {
      EXPECT_FALSE(co_await targetPeer->writeMessage(ws::kText, text));
    }
    auto in = co_await clientPeer->readMessage();
    if (!in.failure) atClient.push_back({in.type, in.payload});
    // The client leaves; its pump reports the close.
    EXPECT_FALSE(co_await clientPeer->writeMessage(ws::kClose, std::string("\x03\xe9", 2)));
    ended = (co_await errc.next()).message;
    user->close();
    backend->close();
    clientPeer->close();
    targetPeer->close();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));

  EXPECT_EQ(atTarget, (std::vector<Received>{{ws::kBinary, "converted"}, {ws::kText, "plain"}}));
  EXPECT_EQ(atClient, (std::vector<Received>{{ws::kBinary, "converted"}}));
  EXPECT_EQ(ended, "websocket: close 1001 (going away)");
  // What follows is the other pump meeting the closed connections.
  ASSERT_GE(log.records.size(), 8u);
  log.records.resize(8);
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
  EXPECT_EQ(log.records, expected);
}

}  // namespace
}  // namespace gateway::proxy
