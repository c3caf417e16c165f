// The back end's session cookies as the gateway keeps them: caught from its answers, sent
// with later requests to it, stored in ".cookie.json" so that they survive a restart,
// and never left half-written by a crash.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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

// The names of the cookies in the Cookie lines the back end received with its last request.
std::set<std::string> lastCookieNames(const FakeTarget& target) {
  std::set<std::string> names;
  for (const auto& line : lastCookieLines(target)) {
    for (std::size_t start = 0; start < line.size();) {
      std::size_t end = line.find("; ", start);
      if (end == std::string::npos) end = line.size();
      names.insert(line.substr(start, line.find('=', start) - start));
      start = end + 2;
    }
  }
  return names;
}

// The cookie names the file holds under each domain key (none for a null key).
std::map<std::string, std::set<std::string>> storedNames(const std::string& file) {
  std::map<std::string, std::set<std::string>> out;
  auto stored = parsedObject(readFile(file).value_or(""));
  EXPECT_TRUE(stored) << file;
  if (!stored) return out;
  for (const auto& [domain, cookies] : *stored) {
    auto& names = out[std::string(domain)];
    if (!cookies.is_object()) continue;
    for (const auto& [name, item] : cookies.as_object()) names.insert(std::string(name));
  }
  return out;
}

std::size_t cookieCount(const std::map<std::string, std::set<std::string>>& stored) {
  std::size_t n = 0;
  for (const auto& [domain, names] : stored) n += names.size();
  return n;
}

// "<prefix>000", "<prefix>001", ...: names that sort as they are numbered.
std::string numbered(const std::string& prefix, int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", i);
  return prefix + digits;
}

std::set<std::string> numberedNames(const std::string& prefix, int first, int end) {
  std::set<std::string> names;
  for (int i = first; i < end; ++i) names.insert(numbered(prefix, i));
  return names;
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

// A cookie line of up to 4096 bytes (name, value and attributes) is filed; a longer one
// is not, and the others of the same answer still are.
TEST_F(CookieRelayTest, ACookieOverFourKilobytesIsNotFiled) {
  const std::string atBound = "big=" + std::string(4096 - 7, 'v') + "; x";
  const std::string overBound = "over=" + std::string(4097 - 8, 'v') + "; x";
  setScript([atBound, overBound](const ReceivedRequest& request, TargetConnection& connection) {
    std::vector<std::string> headers;
    if (request.target() == "/api/set") {
      headers = {"Set-Cookie: " + overBound, "Set-Cookie: " + atBound, "Set-Cookie: small=1"};
    }
    connection.send(httpAnswer(200, headers));
  });
  ASSERT_EQ(statusOf(request("GET", "/api/set")), 200);
  ASSERT_EQ(statusOf(request("GET", "/api/next")), 200);
  EXPECT_EQ(lastCookieNames(backend()), (std::set<std::string>{"big", "small"}));
  EXPECT_EQ(storedNames(gateway().file(".cookie.json")),
            (std::map<std::string, std::set<std::string>>{{backend().hostPort(), {"big", "small"}}}));
}

// A domain key holds 180 cookies: the 181st name pushes out the one least recently set.
TEST_F(CookieRelayTest, ADomainKeyKeepsItsLatest180Cookies) {
  setScript([](const ReceivedRequest& request, TargetConnection& connection) {
    std::vector<std::string> headers;
    if (request.target() == "/api/fill") {
      for (int i = 0; i < 180; ++i) headers.push_back("Set-Cookie: " + numbered("c", i) + "=1; path=/");
    } else if (request.target() == "/api/again") {
      headers.push_back("Set-Cookie: c000=1; path=/");
    } else if (request.target() == "/api/more") {
      headers.push_back("Set-Cookie: c180=1; path=/");
    }
    connection.send(httpAnswer(200, headers));
  });
  for (const char* target : {"/api/fill", "/api/again", "/api/more", "/api/check"}) {
    ASSERT_EQ(statusOf(request("GET", target)), 200) << target;
  }
  std::set<std::string> want = numberedNames("c", 2, 181);
  want.insert("c000");
  EXPECT_EQ(lastCookieNames(backend()), want);
}

// The jar holds 3,000 cookies in all, over any number of domain keys (here a module's
// own, through its Cookie-Domain header): the 3,001st pushes out the one least recently
// set, wherever it is.
TEST_F(CookieRelayTest, TheJarKeepsItsLatest3000Cookies) {
  // "/<key>/<first>/<count>" sets cookies c<first>... under domain key k<key>.
  FakeTarget module([](const ReceivedRequest& request, TargetConnection& connection) {
    int key = 0, first = 0, count = 0;
    std::sscanf(request.target().c_str(), "/%d/%d/%d", &key, &first, &count);
    std::vector<std::string> headers = {"Cookie-Domain: " + numbered("k", key)};
    for (int i = first; i < first + count; ++i) headers.push_back("Set-Cookie: " + numbered("c", i) + "=1");
    connection.send(httpAnswer(200, headers));
  });
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());
  // 16 full keys and 120 cookies in a 17th: 3,000.
  for (int key = 0; key < 17; ++key) {
    const std::string target = "/m/" + std::to_string(key) + "/0/" + (key < 16 ? "180" : "120");
    ASSERT_EQ(statusOf(request("GET", target)), 200) << target;
  }
  ASSERT_EQ(statusOf(request("GET", "/m/0/0/1")), 200);     // k000's c000 again
  ASSERT_EQ(statusOf(request("GET", "/m/16/120/1")), 200);  // the 3,001st

  auto stored = storedNames(gateway().file(".cookie.json"));
  EXPECT_EQ(cookieCount(stored), 3000u);
  std::set<std::string> oldest = numberedNames("c", 2, 180);
  oldest.insert("c000");
  EXPECT_EQ(stored["k000"], oldest);
  EXPECT_EQ(stored["k016"], numberedNames("c", 0, 121));
}

// A file holding more than the bounds is cut to them as it loads: its items count as set
// in the file's order, so each domain key keeps its last 180 and the jar its last 3,000;
// keys without cookies go first, and an item over 4096 bytes is left out. What the next
// capture writes back is within the bounds.
TEST_F(CookieRelayTest, AFileOverTheBoundsLoadsCutToThem) {
  const std::string remote = backend().hostPort();
  auto item = [](const std::string& domain, const std::string& name, const std::string& value) {
    return "\"" + name + R"(": {"key_value": ")" + name + "=" + value + R"(", "cookie_key": ")" + name +
           R"(", "domain": ")" + domain + R"(", "path": "/"})";
  };
  {
    // Twenty keys of 180 that sort before the back end's host, five null keys, and the
    // back end's host with 200 cookies and one over the bound: 3,780 cookies.
    std::ofstream file(gateway().file(".cookie.json"), std::ios::trunc);
    file << "{";
    for (int key = 0; key < 20; ++key) {
      const std::string domain = numbered("0k", key);
      file << "\"" << domain << "\": {";
      for (int i = 0; i < 180; ++i) file << (i ? ", " : "") << item(domain, numbered("n", i), "1");
      file << "}, ";
    }
    for (int key = 0; key < 5; ++key) file << "\"" << numbered("0n", key) << "\": null, ";
    file << "\"" << remote << "\": {";
    for (int i = 0; i < 200; ++i) file << item(remote, numbered("a", i), "1") << ", ";
    file << item(remote, "zbig", std::string(5000, 'z')) << "}}";
  }
  std::string error;
  ASSERT_TRUE(gateway().restart(error)) << error;
  ASSERT_EQ(statusOf(request("GET", "/api/check")), 200);
  EXPECT_EQ(lastCookieNames(backend()), numberedNames("a", 20, 200));

  setScript([](const ReceivedRequest& request, TargetConnection& connection) {
    std::vector<std::string> headers;
    if (request.target() == "/api/set") headers.push_back("Set-Cookie: a200=1");
    connection.send(httpAnswer(200, headers));
  });
  ASSERT_EQ(statusOf(request("GET", "/api/set")), 200);
  auto stored = storedNames(gateway().file(".cookie.json"));
  EXPECT_EQ(cookieCount(stored), 3000u);
  EXPECT_EQ(stored[remote], numberedNames("a", 21, 201));
  // The oldest 780 went: four keys whole, 60 of the fifth.
  for (int key = 0; key < 4; ++key) EXPECT_FALSE(stored.contains(numbered("0k", key))) << key;
  EXPECT_EQ(stored[numbered("0k", 4)], numberedNames("n", 60, 180));
  for (const auto& [domain, names] : stored) {
    EXPECT_FALSE(domain.starts_with("0n")) << domain;
    EXPECT_LE(names.size(), 180u) << domain;
  }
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
