// The back end's session cookies as the gateway keeps them: caught from its answers, sent
// with later requests to it, stored in ".cookie.json" so that they survive a restart,
// and never left half-written by a crash.

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

using CookieRelayTest = BackendGatewayTest;

// The Cookie lines the back end received with its last request.
std::vector<std::string> lastCookieLines(const FakeTarget& target) {
  auto received = target.requests();
  if (received.empty()) return {"<no request>"};
  return received.back().headerValues("Cookie");
}

std::optional<boost::json::object> parsedObject(const std::string& text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return value.as_object();
}

TEST_F(CookieRelayTest, BackendCookiesAreSentBackAndOutliveARestart) {
  setScript([](const ReceivedRequest& request, TargetConnection& connection) {
    std::vector<std::string> headers;
    if (request.target() == "/api/login") headers.push_back("Set-Cookie: lang=en; path=/");
    connection.send(httpAnswer(200, headers));
  });
  FakeTarget module(answerWith(httpAnswer(200, {"Set-Cookie: mod=1"})));
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());
  using Lines = std::vector<std::string>;

  EXPECT_EQ(statusOf(request("GET", "/api/before")), 200);
  EXPECT_EQ(lastCookieLines(backend()), Lines{});

  auto login = request("GET", "/api/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->headerValues("Set-Cookie"), Lines{"lang=en; path=/"});
  EXPECT_EQ(login->headerValues("Cookie-Domain"), Lines{backend().hostPort()});

  EXPECT_EQ(statusOf(request("GET", "/api/next")), 200);
  EXPECT_EQ(lastCookieLines(backend()), Lines{"lang=en"});
  // The client's own line comes first.
  EXPECT_EQ(statusOf(request("POST", "/zov-server/next", {"Cookie: own=1"}, "x")), 200);
  EXPECT_EQ(lastCookieLines(backend()), (Lines{"own=1", "lang=en"}));

  // Modules neither get the back end's cookies nor have theirs kept.
  auto fromModule = request("GET", "/m/x");
  ASSERT_TRUE(fromModule);
  EXPECT_FALSE(fromModule->header("Cookie-Domain"));
  EXPECT_EQ(lastCookieLines(module), Lines{});

  const std::string store = gateway().file(".cookie.json");
  EXPECT_TRUE(ownerOnlyFile(store));
  auto saved = parsedObject(readFile(store).value_or(""));
  ASSERT_TRUE(saved) << readFile(store).value_or("");
  EXPECT_EQ(saved->size(), 1u);
  const auto* domain = saved->if_contains(backend().hostPort());
  ASSERT_TRUE(domain && domain->is_object()) << boost::json::serialize(*saved);
  const auto* lang = domain->as_object().if_contains("lang");
  ASSERT_TRUE(lang && lang->is_object());
  EXPECT_EQ(lang->as_object().at("key_value"), "lang=en");

  std::string error;
  ASSERT_TRUE(gateway().restart(error)) << error;
  EXPECT_EQ(statusOf(request("GET", "/zov-server/after")), 200);
  EXPECT_EQ(lastCookieLines(backend()), Lines{"lang=en"});
}

// One unpaired surrogate escape in the file costs its own character, not the store.
TEST_F(CookieRelayTest, AnUnpairedSurrogateInTheFileCostsOnlyItsCharacter) {
  const std::string remote = backend().hostPort();
  auto entry = [&](const std::string& key, const std::string& keyValue) {
    return "\"" + key + R"(": {"key_value": ")" + keyValue + R"(", "cookie_key": ")" + key +
           R"(", "domain": ")" + remote + R"(", "path": "/"})";
  };
  {
    std::ofstream file(gateway().file(".cookie.json"), std::ios::trunc);
    file << "{\"" << remote << "\": {" << entry("lone", R"(lone=a\ud800b)") << ", " << entry("kept", "kept=1")
         << "}}";
  }
  std::string error;
  ASSERT_TRUE(gateway().restart(error)) << error;
  ASSERT_EQ(statusOf(request("GET", "/api/after")), 200);
  std::string sent;
  for (const auto& line : lastCookieLines(backend())) sent += line + ";";
  EXPECT_NE(sent.find("lone=a\xEF\xBF\xBD"
                      "b"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("kept=1"), std::string::npos) << sent;
}

TEST_F(CookieRelayTest, CookieFileStaysWholeWhenTheGatewayIsKilled) {
  // Every answer changes the session, so that nearly every request rewrites the file.
  auto served = std::make_shared<std::atomic<int>>(0);
  setScript([served](const ReceivedRequest&, TargetConnection& connection) {
    int n = ++*served;
    connection.send(httpAnswer(200, {"Set-Cookie: session=" + std::to_string(n) + std::string(2000, 'v'),
                                     "Set-Cookie: turn=" + std::to_string(n)}));
  });
  const std::string store = gateway().file(".cookie.json");
  constexpr int kKills = 10;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    std::atomic<bool> stop = false;
    const int gatewayPort = port();
    const std::string host = gateway().hostPort();
    std::thread client([&] {
      while (!stop) {
        // Requests fail once the gateway is gone; only the store matters here.
        HttpConnection connection(gatewayPort, "127.0.0.1", 2s);
        if (connection.connected() && connection.send(buildRequest("GET", "/api/login", host))) {
          (void)connection.read();
        }
      }
    });
    // A few sessions in, at whatever point the gateway is then.
    const std::size_t before = backend().requests().size();
    const bool busy = backend().waitForRequests(before + 3 + kill);
    gateway().process().kill();
    stop = true;
    client.join();
    ASSERT_TRUE(busy);

    auto text = readFile(store);
    ASSERT_TRUE(text) << "no " << store;
    std::string_view trimmed = *text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    EXPECT_TRUE(trimmed.starts_with("{") && trimmed.ends_with("}")) << *text;
    ASSERT_TRUE(parsedObject(*text)) << *text;

    std::string error;
    ASSERT_TRUE(gateway().restart(error)) << error;
  }
  // What the last gateway read back is a session the back end set.
  ASSERT_EQ(statusOf(request("GET", "/api/check")), 200);
  auto cookie = lastCookieLines(backend());
  ASSERT_EQ(cookie.size(), 1u);
  EXPECT_TRUE(cookie[0].starts_with("session=")) << cookie[0];
  EXPECT_NE(cookie[0].find("turn="), std::string::npos) << cookie[0];

  // Killed as soon as an answer is out, the gateway has the session that answer set on
  // disk: the file is written before the answer ends, only its flush waits.
  ASSERT_EQ(statusOf(request("GET", "/api/last")), 200);
  const int last = served->load();
  gateway().process().kill();
  std::string error;
  ASSERT_TRUE(gateway().restart(error)) << error;
  ASSERT_EQ(statusOf(request("GET", "/api/after")), 200);
  const std::string session = "session=" + std::to_string(last) + std::string(2000, 'v');
  EXPECT_EQ(lastCookieLines(backend()),
            (std::vector<std::string>{session + "; turn=" + std::to_string(last)}));
}

}  // namespace
}  // namespace gateway_it
