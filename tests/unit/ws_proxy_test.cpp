// A WebSocket session through the proxy's own entry point, with hooks installed in its
// route table: the gateway and the target are HTTP servers on loopback, the client dials
// the gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/mode.hpp"
#include "platform/http/server.hpp"
#include "platform/websocket/handshake.hpp"
#include "proxy/ws_proxy.hpp"
#include "test_support.hpp"
#include "ws_session_support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace ws = platform::websocket;

using unit_support::RecordingLogger;
using namespace ws_session_support;

// Each case gets its own io_context, servers, route and log. Everything runs on the one thread
// that calls run_for, so the handlers can share plain locals by reference without locks.
TEST(WsProxyTest, AHookThatThrowsEndsTheSessionAndItsRequest) {
  http::setMode(http::Mode::test);
  for (const ThrowingHookCase& c : kThrowingHookCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // The client, the target and the request's handler each say when they are done.
    int done = 0;
    // The target handler, the gateway handler and the client each call this once, in no fixed
    // order. The third call stops the loop, which the listening servers could otherwise keep busy
    // until the time limit.
    auto finished = [&] {
      if (++done == 3) io.stop();
    };

    // The target greets every session, then reads until its connection goes.
    std::string targetSaw;
    http::Server target(io,
                        [&](http::Request& request, http::ResponseWriter& writer) -> asio::awaitable<void> {
                          ws::UpgradeResult upgraded = co_await ws::upgrade(writer, request);
                          if (!upgraded) co_return;
                          EXPECT_TRUE(co_await (*upgraded)->writeMessage(ws::kText, "from target"));
                          targetSaw = co_await readUntilFailure(**upgraded);
                          finished();
                        });
    std::string error;
    // Port 0 lets the system pick a free port, so the target must be listening before localPort()
    // can go into the route below.
    ASSERT_FALSE(target.listen(0, error)) << error;
    target.start();

    const WsMsgHandler throwing = throwingHook;
    RouteTable table;
    // The key "m" is the first path segment the client dials in "/m/x". Just one of the two hooks
    // is set per case, so the fault record shows which direction failed.
    table.store("m", ConfigMap{"ws://127.0.0.1:" + std::to_string(target.localPort()),
                               c.clientHookThrows ? throwing : WsMsgHandler{},
                               c.clientHookThrows ? WsMsgHandler{} : throwing});
    auto log = std::make_shared<RecordingLogger>();
    auto proxy = NewSimpleRpaWsProxy({[&](Options& o) {
      o.targetConfigMap = &table;
      o.logger = log;
    }});
    bool served = false;
    http::Server gateway(io,
                         [&](http::Request& request, http::ResponseWriter& writer) -> asio::awaitable<void> {
                           // If ServeHTTP never returns or throws, served stays false and done
                           // stops at 2 at most, which the checks after the run report.
                           co_await proxy->ServeHTTP(writer, request);
                           served = true;
                           finished();
                         });
    ASSERT_FALSE(gateway.listen(0, error)) << error;
    gateway.start();

    std::string clientSaw;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::string url = "ws://127.0.0.1:" + std::to_string(gateway.localPort()) + "/m/x";
          const http::Headers none;
          ws::ClientDialResult dialed = co_await ws::dial(url, none);
          // Without a session done cannot reach 3, so the loop is stopped here instead of running
          // out the 20 seconds.
          if (!dialed) {
            ADD_FAILURE() << dialed.error().text();
            io.stop();
            co_return;
          }
          // The service hook needs no message from the client, because the target's greeting sets
          // it off.
          if (c.clientHookThrows) {
            EXPECT_TRUE(co_await (*dialed)->writeMessage(ws::kText, "from client"));
          }
          // Messages read before the failure are discarded, so it does not matter whether the
          // greeting got through.
          clientSaw = co_await readUntilFailure(**dialed);
          finished();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));

    ASSERT_EQ(done, 3) << "client, target or request not done; records: "
                       << ::testing::PrintToString(log->records);
    EXPECT_TRUE(served);
    // Both connections were closed without a close frame.
    EXPECT_EQ(clientSaw, "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_EQ(targetSaw, "websocket: close 1006 (abnormal closure): unexpected EOF");
    const std::vector<std::string>& records = log->records;
    // Finds the first match, or end() if there is none. Both lookups are asserted before the order
    // is compared, since a missing second record would give end() and let the comparison pass.
    auto at = [&](const std::string& record) { return std::find(records.begin(), records.end(), record); };
    ASSERT_NE(at(c.faultRecord), records.end()) << ::testing::PrintToString(records);
    ASSERT_NE(at("E ws: proxy error: error: End hook broke"), records.end())
        << ::testing::PrintToString(records);
    EXPECT_LT(at(c.faultRecord), at("E ws: proxy error: error: End hook broke"));
  }
}

}  // namespace
}  // namespace gateway::proxy
