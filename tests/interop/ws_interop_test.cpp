// Our WebSocket ends against two other implementations, each run as a child process
// (peer.py on Debian's python3-websockets, peer.mjs on the npm package ws): their client
// against our server side, and our client against their server. Text, binary, a 1 MiB
// message, pings both ways and a close with code 1000. scripts/setup.sh installs both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/server.hpp"
#include "platform/websocket/handshake.hpp"

// GCC 12 matches the aligned_alloc inside Asio's coroutine-frame allocator against the
// frame's class operator delete and warns when both are inlined into one coroutine;
// the pair is Asio's own and does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::websocket {
namespace {

namespace asio = boost::asio;

struct Peer {
  const char* name;
  // The command line up to the mode argument.
  std::string command;
  // A command that succeeds when the peer can run.
  std::string probe;
};

// Test listings name the peer instead of dumping the record's bytes.
void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

std::string interopDir() { return GATEWAY_INTEROP_DIR; }

// A child process whose standard output we read line by line.
class Child {
 public:
  explicit Child(const std::string& command) : pipe_(::popen(command.c_str(), "r")) {}
  ~Child() { wait(); }

  std::string line() {
    char buffer[4096];
    if (!pipe_ || !std::fgets(buffer, sizeof buffer, pipe_)) return {};
    output_ += buffer;
    return buffer;
  }
  // Reads the rest of the output and returns the exit status.
  int wait() {
    if (!pipe_) return status_;
    while (!line().empty()) {
    }
    int raw = ::pclose(pipe_);
    pipe_ = nullptr;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  FILE* pipe_;
  std::string output_;
  int status_ = -1;
};

class WebSocketInteropTest : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    if (std::system((GetParam().probe + " >/dev/null 2>&1").c_str()) != 0) {
      FAIL() << GetParam().name << " peer cannot run (" << GetParam().probe << "): run scripts/setup.sh";
    }
  }
};

TEST_P(WebSocketInteropTest, TheirClientAgainstOurServer) {
  asio::io_context ioc;
  std::promise<std::string> outcome;
  http::Server server(ioc,
                      [&](http::Request& request, http::ResponseWriter& writer) -> asio::awaitable<void> {
                        UpgradeResult result = co_await upgrade(writer, request);
                        if (!result) {
                          outcome.set_value("upgrade: " + result.error().text());
                          co_return;
                        }
                        for (;;) {
                          ReadResult in = co_await (*result)->readMessage();
                          if (in.failure) {
                            outcome.set_value(in.failure->text());
                            co_return;
                          }
                          co_await (*result)->writeMessage(in.type, in.payload);
                        }
                      });
  std::string error;
  ASSERT_FALSE(server.listen(0, error)) << error;
  server.start();
  std::thread thread([&] { ioc.run(); });

  Child child(GetParam().command + " client ws://127.0.0.1:" + std::to_string(server.localPort()) + "/echo");
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_EQ(child.output(), "ok\n");
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "websocket: close 1000 (normal): done");
  ioc.stop();
  thread.join();
}

TEST_P(WebSocketInteropTest, OurClientAgainstTheirServer) {
  Child child(GetParam().command + " server");
  const std::string first = child.line();
  ASSERT_TRUE(first.starts_with("PORT ")) << first << child.output();
  const std::string url = "ws://127.0.0.1:" + first.substr(5, first.find('\n') - 5) + "/";

  std::string big(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : big) c = static_cast<char>(random());
  std::vector<std::string> steps;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const net::ProxyEnvironment noProxies;
        const http::Headers headers;
        ClientDialResult dialed = co_await dial(url, headers, noProxies);
        if (!dialed) {
          steps.push_back("dial: " + dialed.error().text());
          co_return;
        }
        MessageStream& c = **dialed;
        // Their pong to our ping is dropped by our reader on the way to the echo.
        const std::string ping = "from-client";
        co_await c.writeMessage(kPing, ping);
        // Awaited calls get named arguments: GCC 12 mishandles temporaries bound to reference
        // parameters across a suspension.
        const std::vector<std::pair<int, std::string>> messages = {
            {kText, "hello"}, {kBinary, std::string("\0\x01\xfe\xff", 4)}, {kBinary, big}};
        for (const auto& [type, payload] : messages) {
          net::Outcome written = co_await c.writeMessage(type, payload);
          ReadResult in;
          if (written) in = co_await c.readMessage();
          steps.push_back(!written                ? written.error().text()
                          : in.failure            ? in.failure->text()
                          : in.type != type       ? "type " + std::to_string(in.type)
                          : in.payload == payload ? "echoed"
                                                  : "payload of " + std::to_string(in.payload.size()));
        }
        // Their ping reaches our reader while it waits for the answer, which comes only after
        // our pong reached them.
        const std::string pingMe = "ping-me";
        if (auto written = co_await c.writeMessage(kText, pingMe); !written)
          steps.push_back(written.error().text());
        ReadResult answer = co_await c.readMessage();
        steps.push_back(answer.failure ? answer.failure->text() : answer.payload);
        const std::string close = formatCloseMessage(kCloseNormal, "done");
        co_await c.writeMessage(kClose, close);
        ReadResult closed = co_await c.readMessage();
        steps.push_back(closed.failure ? closed.failure->text().substr(0, 30) : "no close");
      },
      asio::detached);
  io.run_for(std::chrono::seconds(90));

  const std::vector<std::string> expected = {"echoed", "echoed", "echoed", "pong-received",
                                             "websocket: close 1000 (normal)"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_TRUE(child.output().ends_with("ok\n")) << child.output();
}

INSTANTIATE_TEST_SUITE_P(WebSocketInterop, WebSocketInteropTest,
                         ::testing::Values(Peer{"Python", "/usr/bin/python3 '" + interopDir() + "/peer.py'",
                                                "/usr/bin/python3 -c 'import websockets'"},
                                           Peer{"Node", "node '" + interopDir() + "/peer.mjs'",
                                                "test -f '" + interopDir() +
                                                    "/node_modules/ws/package.json' && node --version"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::websocket
