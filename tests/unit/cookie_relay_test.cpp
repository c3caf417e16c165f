// Capture and injection through a real chain and server on a socket, with a handler
// standing in for the back end.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/engine.hpp"
#include "platform/http/mode.hpp"
#include "platform/http/server.hpp"
#include "platform/url.hpp"
#include "proxy/cookie_relay.hpp"
#include "proxy/cookie_store.hpp"
#include "test_support.hpp"

namespace gateway::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::http::Context;

class CookieRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::http::setMode(platform::http::Mode::test);
    ASSERT_FALSE(dir_.empty());
    previous_ = fs::current_path();
    fs::current_path(dir_);
    cookieMap.replaceForTest({});

    engine_.use(CookieMiddleware());
    engine_.handle(
        "GET", "/*path",
        [](Context& ctx) -> asio::awaitable<void> {
          auto& r = ctx.request;
          // /api/... plays the back end at h:1; /mod/... a local module; ?set=... cookies to set.
          if (r.path.starts_with("/api"))
            co_await AddCookie(r.path.starts_with("/api/bad") ? "http://h:x" : "http://h:1", ctx.writer, r);
          if (ctx.writer.written()) co_return;
          std::string_view query = r.rawQuery;
          while (query.starts_with("set=")) {
            auto amp = query.find('&');
            auto cookie =
                platform::url::percentDecode(query.substr(4, amp == std::string_view::npos ? amp : amp - 4));
            ctx.writer.header().add("Set-Cookie", cookie.value_or(""));
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
          }
          std::string echo;
          for (auto v : r.headers.values("Cookie")) echo.append("Cookie: ").append(v).append("\n");
          co_await ctx.writer.write(echo);
        },
        "backend");
    server_ = std::make_unique<platform::http::Server>(
        ioc_, [this](platform::http::Request& q, platform::http::ResponseWriter& w) {
          return engine_.serve(q, w);
        });
    std::string error;
    ASSERT_FALSE(server_->listen(0, error)) << error;
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    ioc_.stop();
    thread_.join();
    fs::current_path(previous_);
  }

  // One request on its own connection; returns the whole answer.
  std::string get(const std::string& target, const std::string& extraHeaders = "") {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->localPort()});
    unit_support::limitBlockingReads(socket, 10);
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: gw\r\n" + extraHeaders + "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (!ec) out.append(buf, socket.read_some(asio::buffer(buf), ec));
    return out;
  }

  std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  std::string cookieFileText() { return unit_support::readFile(dir_ / ".cookie.json"); }

  unit_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  fs::path previous_;
  asio::io_context ioc_;
  platform::http::Engine engine_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

TEST_F(CookieRelayTest, MarkedAnswersAreFiledAndSentAgainAfterTheClientsOwnLine) {
  std::string first = get("/api/login?set=lang=en;%20path=/&set=theme=dark");
  EXPECT_NE(first.find("Cookie-Domain: h:1\r\n"), std::string::npos) << first;
  EXPECT_NE(cookieFileText().find("\"path\": \"/\""), std::string::npos) << cookieFileText();

  std::string next = get("/api/x", "Cookie: mine=1\r\n");
  EXPECT_EQ(body(next), "Cookie: mine=1\nCookie: lang=en; theme=dark\n");
}

TEST_F(CookieRelayTest, UnmarkedAnswersCaptureNothingAndLeaveTheFileAlone) {
  get("/mod/x?set=lang=en");
  EXPECT_FALSE(fs::exists(dir_ / ".cookie.json"));
  get("/api/login?set=a=1");
  std::string before = cookieFileText();
  get("/mod/x?set=b=2");
  EXPECT_EQ(cookieFileText(), before);
  EXPECT_EQ(body(get("/api/x")), "Cookie: a=1\n");
}

TEST_F(CookieRelayTest, UnparsableTargetIsAnswered400WithoutMarkOrCookies) {
  get("/api/login?set=a=1");
  std::string answer = get("/api/bad");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_EQ(answer.find("Cookie-Domain"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(body(answer), "Invalid URL\n");
}

TEST_F(CookieRelayTest, StoreSurvivesASaveAndLoad) {
  get("/api/login?set=a=1;%20path=/p&set=b=2;%20domain=other:2");
  CookieStore reloaded(".cookie.json");
  reloaded.load();
  EXPECT_EQ(reloaded.snapshot(), cookieMap.snapshot());
  EXPECT_EQ(reloaded.cookieLineFor("other:2"), "b=2");
}

}  // namespace
}  // namespace gateway::proxy
