// What clients see from the gateway's routes: the health probe, module registration,
// routing by the first path segment, unmatched methods and the cross-origin answers.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

// The tests send requests over real connections and judge the gateway by status, body, headers and
// log lines. They register modules on closed ports, so for a plain GET a 502 means that the first
// path segment is a known key and a 404 that it is not. That pair of statuses is how a test learns
// whether a registration was stored, and it is why cases that must not affect each other use
// separate keys. Log checks wait for their line, since it may be written after the client has its
// answer.
constexpr std::string_view kOk = R"({"status":"OK"})";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The port is text and goes out as a JSON string, which lets a test send "65536" or "91a". Nothing
// is escaped, so neither argument may contain a quote or a backslash. For "mod" and "9100" the
// result is {"module_name":"mod","port":"9100"}.
std::string registration(std::string_view module, std::string_view port) {
  return R"({"module_name":")" + std::string(module) + R"(","port":")" + std::string(port) + R"("})";
}

// A port nothing listens on, for modules that get registered: whether the gateway
// forwards or not, a request routed to such a module can only fail, with 502.
std::string closedPort() { return std::to_string(pickFreePort()); }

// `parts` in chunked transfer coding, each one a chunk, then the last chunk.
std::string chunked(const std::vector<std::string>& parts) {
  std::string out;
  // No part may be empty: its size line would be 0, which marks the last chunk and ends the body
  // early.
  for (const auto& part : parts) {
    char size[32];
    // Chunk sizes are hexadecimal, so a part of 26 bytes is announced as "1a". The buffer has room
    // for the 16 digits of the largest 64-bit size plus the line end.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

using RoutingTest = GatewayTest;

// The probe matches by string prefix, not by path segment: "/quorvel/healthz" and
// "/quorvel/health/deeper" both get its answer, while "/quorvel/healt" in the next test does not.
TEST_F(RoutingTest, HealthProbeAnswersAnyMethodUnderItsPrefix) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/quorvel/health", {}, ""},
      {"POST", "/quorvel/health", {"Content-Type: application/json"}, R"({"ignored":true})"},
      {"DELETE", "/quorvel/health", {}, ""},
      // A WebSocket handshake on the probe is still the probe, not a bridged session.
      {"GET",
       "/quorvel/health",
       {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       ""},
      {"GET", "/quorvel/healthz", {}, ""},
      {"PUT", "/quorvel/health/deeper?verbose=1", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto response = request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, kOk);
    // Comparing the list of values, not just one, also catches a Content-Type that is sent twice.
    EXPECT_EQ(response->headerValues("Content-Type"), std::vector<std::string>{std::string(kJsonType)});
    EXPECT_EQ(response->header("Access-Control-Allow-Private-Network"), "true");
  }
}

TEST_F(RoutingTest, PathsOutsideTheProbeAreRoutedAsModuleKeys) {
  // "quorvel" itself is not a module: only the two gateway prefixes are answered locally.
  for (std::string target : {"/quorvel", "/quorvel/", "/quorvel/healt", "/nokey/x"}) {
    SCOPED_TRACE(target);
    auto response = request("GET", target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    // An unknown key gives an empty 404 without a Content-Type, unlike the plain-text 404 that an
    // unmatched method gets further down.
    EXPECT_EQ(response->body, "");
    EXPECT_FALSE(response->header("Content-Type"));
  }
  // Keys that exist from the start are known, so forwarding is attempted.
  for (std::string target : {"/api/v1/x", "/zov-server/y"}) {
    SCOPED_TRACE(target);
    auto response = request("GET", target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 502);
    EXPECT_EQ(response->body, "");
  }
  // The log record shows that the 502 came from a failed attempt to forward.
  EXPECT_TRUE(gateway().waitForLog(R"("level":"error","msg":"http: proxy error: )"));
}

TEST_F(RoutingTest, RegisteredModuleIsRoutedAndCanBeReplaced) {
  const std::vector<std::string> webSocket = {"Connection: Upgrade", "Upgrade: websocket",
                                              "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // Both kinds of request must fail as unknown first, or the 502 and 101 after the registration
  // would prove nothing.
  EXPECT_EQ(statusOf(request("GET", "/mod/x")), 404);
  EXPECT_EQ(statusOf(request("GET", "/mod/ws", webSocket)), 404);

  auto registered = request("POST", "/quorvel/registry", {}, registration("mod", closedPort()));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(registered->body, kOk);
  EXPECT_EQ(registered->header("Content-Type"), kJsonType);

  // Both route tables hold the module: plain requests and WebSocket handshakes.
  EXPECT_EQ(statusOf(request("GET", "/mod/x")), 502);
  EXPECT_TRUE(gateway().waitForLog("http: proxy error: "));
  // The handshake is answered by the gateway itself before it dials the module.
  EXPECT_EQ(statusOf(request("GET", "/mod/ws", webSocket)), 101);

  // A module that restarts registers again; this time the body comes in chunks.
  std::string body = registration("mod", closedPort());
  // The split after 5 bytes falls inside the first key, leaving {"mod in one chunk and ule_name"
  // at the start of the next, so neither chunk can be parsed alone and the gateway has to join
  // them.
  auto replaced = exchange(port(), "POST /quorvel/registry HTTP/1.1\r\nHost: " + gateway().hostPort() +
                                       "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       chunked({body.substr(0, 5), body.substr(5)}));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(replaced->body, kOk);
  // The new port is closed too, so a key that is still registered gives 502 again.
  EXPECT_EQ(statusOf(request("GET", "/mod/x")), 502);
}

TEST_F(RoutingTest, RejectedRegistrationStoresNothing) {
  struct Case {
    std::string module;  // the key that must stay unknown
    std::string body;
    std::string message;  // the exact "msg", or "" for any non-empty text
  };
  // "0" and "65536" lie just outside the valid range of 1 to 65535. "91a" starts with digits, so a
  // parser that stopped at the first other character would take it for 91. The cut body lacks only
  // its closing brace.
  const std::vector<Case> cases = {
      {"bad-number", R"({"module_name":"bad-number","port":9100})",
       "port must be a JSON string, not a number"},
      {"bad-empty", "", "incomplete JSON"},
      {"bad-cut", R"({"module_name":"bad-cut","port":"9100")", "incomplete JSON"},
      {"bad-zero", registration("bad-zero", "0"), ""},
      {"bad-range", registration("bad-range", "65536"), ""},
      {"bad-text", registration("bad-text", "91a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = request("POST", "/quorvel/registry", {}, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("Content-Type"), kJsonType);
    auto message = errorMessage(response->body);
    ASSERT_TRUE(message) << response->body;
    if (c.message.empty()) {
      EXPECT_FALSE(message->empty());
    } else {
      EXPECT_EQ(*message, c.message);
    }
    // A 404 shows that the key was not stored; a registration kept despite the 400 would no longer
    // look unknown here.
    EXPECT_EQ(statusOf(request("GET", "/" + c.module + "/x")), 404);
  }
}

// A route key is one path segment: 255 bytes at most, counted in UTF-8.
TEST_F(RoutingTest, ARouteKeyOver255BytesIsRefused) {
  std::string twoByteKey, twoByteTarget;
  for (int i = 0; i < 128; ++i) {
    twoByteKey += "\xC3\xA9";  // U+00E9
    twoByteTarget += "%C3%A9";
  }
  struct Case {
    std::string key;
    std::string target;  // the key as a request path has it
    int status;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'k'), std::string(255, 'k'), 200},
      {std::string(256, 'l'), std::string(256, 'l'), 400},
      {twoByteKey, twoByteTarget, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 12) + "... (" + std::to_string(c.key.size()) + " bytes)");
    auto response = request("POST", "/quorvel/registry", {}, registration(c.key, closedPort()));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(errorMessage(response->body), "module_name is too long: at most 255 bytes") << response->body;
    }
    EXPECT_EQ(statusOf(request("GET", "/" + c.target + "/x")), c.status == 200 ? 502 : 404);
  }
}

// The tables hold 10,000 route keys, the two back-end keys among them. A new key beyond
// that is refused and stored in neither table; a key that is present can still be
// registered again.
TEST_F(RoutingTest, TheTablesHoldAtMost10000RouteKeys) {
  const std::string target = closedPort();
  HttpConnection connection(port());
  ASSERT_TRUE(connection.connected()) << connection.error();
  auto registerOn = [&](const std::string& module) -> std::optional<HttpResponse> {
    if (!connection.send(buildRequest("POST", "/quorvel/registry", gateway().hostPort(), {},
                                      registration(module, target)))) {
      return std::nullopt;
    }
    return connection.read();
  };
  for (int i = 0; i < 9998; ++i) {
    auto response = registerOn("m" + std::to_string(i));
    ASSERT_EQ(statusOf(response), 200) << i << (response ? " " + response->body : "");
  }
  auto refused = registerOn("one-too-many");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(errorMessage(refused->body), "too many modules: at most 10000 route keys") << refused->body;
  EXPECT_EQ(statusOf(request("GET", "/one-too-many/x")), 404);
  EXPECT_EQ(statusOf(request("GET", "/one-too-many/ws",
                             {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="})),
            404);

  // Present keys are registered again: a module, and a back-end key.
  const std::string other = closedPort();
  for (const char* module : {"m0", "api"}) {
    auto again = request("POST", "/quorvel/registry", {}, registration(module, other));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << module << " " << again->body;
  }
  EXPECT_EQ(statusOf(request("GET", "/m0/x")), 502);
}

TEST_F(RoutingTest, RegistrationFromAnotherOriginIsRefused) {
  const std::string self = gateway().hostPort();
  // This origin differs from the gateway's own in the port alone. Port 65535 has no successor, so
  // 1 is used there.
  const std::string otherPort = "127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    std::string origin;
    int status;
  };
  // An origin has to match the gateway's address literally: localhost is refused even with the
  // right port. Of the schemes tried, http and https are accepted and ftp is not.
  const std::vector<Case> cases = {
      {"http://evil.example", 403}, {"null", 403},
      {"http://" + otherPort, 403}, {"http://localhost:" + std::to_string(port()), 403},
      {"ftp://" + self, 403},       {"http://" + self, 200},
      {"https://" + self, 200},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // Each case gets its own key, origin0 to origin6, so the two accepted registrations cannot
    // affect the check of another case.
    std::string module = "origin" + std::to_string(index++);
    auto response =
        request("POST", "/quorvel/registry", {"Origin: " + c.origin}, registration(module, closedPort()));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(errorMessage(response->body)) << response->body;
    }
    // An accepted module is stored with a closed port and gives 502; a refused one stays unknown
    // and gives 404.
    EXPECT_EQ(statusOf(request("GET", "/" + module + "/x")), c.status == 200 ? 502 : 404);
  }
}

TEST_F(RoutingTest, UnmatchedMethodGetsPlainNotFoundAndIsLoggedTwice) {
  for (std::string method : {"PROPFIND", "BREW"}) {
    SCOPED_TRACE(method);
    // The method is part of the path, so the lines logged for the first method cannot satisfy the
    // search for the second.
    const std::string target = "/unmatched-" + method + "/x";
    auto response = request(method, target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "404 page not found");
    EXPECT_EQ(response->header("Content-Type"), "text/plain");
    EXPECT_EQ(response->header("Access-Control-Allow-Private-Network"), "true");

    // One access line on the console and one in the log file.
    const std::vector<std::string> fragments = {"| 404 |", method, "\"" + target + "\""};
    // The same condition serves both waits. Once a wait has succeeded, the text holds a matching
    // line, which is why the findLine results below are dereferenced without a check.
    auto hasLine = [&](std::string_view text) { return findLine(text, fragments).has_value(); };
    auto console = waitForFile(gateway().process().stdoutPath(), hasLine);
    ASSERT_TRUE(console) << gateway().process().stdoutText();
    EXPECT_TRUE(findLine(*console, fragments)->starts_with("[GATEWAY] "));
    auto log = waitForFile(gateway().logPath(), hasLine);
    ASSERT_TRUE(log) << gateway().logText();
    EXPECT_TRUE(findLine(*log, fragments)->starts_with("[GATEWAY] "));
  }
}

// The cross-origin headers every answer to a cross-origin page carries; the
// private-network one is on every answer.
const std::vector<std::string> kCrossOriginNames = {
    "Access-Control-Allow-Credentials", "Access-Control-Allow-Origin", "Access-Control-Allow-Private-Network",
    "Access-Control-Expose-Headers"};
const std::vector<std::string> kSameOriginNames = {"Access-Control-Allow-Private-Network"};

TEST_F(RoutingTest, CrossOriginPreflightIsAnsweredBeforeRouting) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "*"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Private-Network", "true"},
      {"Access-Control-Max-Age", "43200"},
  };
  // Taking the names from the pairs keeps the two in step. The whole list is compared, so an extra
  // Access-Control header fails the test, and the pairs must stay in the order
  // accessControlHeaderNames returns.
  std::vector<std::string> expectedNames;
  for (const auto& [name, value] : expected) expectedNames.push_back(name);

  struct Case {
    std::string target;
    std::string origin;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/quorvel/health", "http://evil.example", ""},
      {"/unknown-key/x", "http://evil.example", ""},
      {"/api/x", "null", ""},
      // Had this reached the dispatcher, the module would be stored.
      {"/quorvel/registry", "null", registration("preflighted", "9100")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.origin);
    // An OPTIONS request counts as a preflight when it carries both Origin and
    // Access-Control-Request-Method; the next test sends OPTIONS without the second.
    auto response =
        request("OPTIONS", c.target, {"Origin: " + c.origin, "Access-Control-Request-Method: PUT"}, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 204);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->accessControlHeaderNames(), expectedNames);
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(response->headerValues(name), std::vector<std::string>{value}) << name;
    }
    EXPECT_FALSE(response->header("Content-Type"));
  }
  EXPECT_EQ(statusOf(request("GET", "/preflighted/x")), 404);
  // Only the known key would have logged a forwarding failure.
  auto log = waitForFile(gateway().logPath(), [](std::string_view text) {
    return findLine(text, {"| 204 |", "\"/quorvel/registry\""}).has_value();
  });
  ASSERT_TRUE(log);
  // The registry preflight is the last case, so once its access line is in the log, the earlier
  // preflight for the known key /api/x has been dealt with as well. Only then does a missing proxy
  // error mean that nothing was forwarded.
  EXPECT_EQ(log->find("proxy error"), std::string::npos) << *log;
}

TEST_F(RoutingTest, CrossOriginHeadersDependOnTheOrigin) {
  const std::string self = gateway().hostPort();
  struct Case {
    std::string method;
    std::string target;
    std::string origin;  // "" for none
    int status;
    // Points at one of the two lists above and is later compared by address, so it must not point
    // to a copy.
    const std::vector<std::string>* names;
  };
  // The 404 rows show that the cross-origin headers do not depend on whether a route was found.
  // The gateway's own address counts as the same origin under http and https alike.
  const std::vector<Case> cases = {
      {"GET", "/quorvel/health", "", 200, &kSameOriginNames},
      {"GET", "/quorvel/health", "http://" + self, 200, &kSameOriginNames},
      {"GET", "/quorvel/health", "https://" + self, 200, &kSameOriginNames},
      {"GET", "/quorvel/health", "http://evil.example", 200, &kCrossOriginNames},
      {"GET", "/quorvel/health", "null", 200, &kCrossOriginNames},
      {"GET", "/unknown-key/x", "null", 404, &kCrossOriginNames},
      {"PROPFIND", "/x", "http://evil.example", 404, &kCrossOriginNames},
      // An OPTIONS that is no preflight is an ordinary request.
      {"OPTIONS", "/quorvel/health", "", 200, &kSameOriginNames},
      {"OPTIONS", "/quorvel/health", "http://" + self, 200, &kSameOriginNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Origin: " + c.origin);
    std::vector<std::string> headers;
    // A case without an origin leaves the header out altogether, which differs from sending it
    // with an empty value.
    if (!c.origin.empty()) headers.push_back("Origin: " + c.origin);
    auto response = request(c.method, c.target, headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->accessControlHeaderNames(), *c.names);
    // The values are checked only where the cross-origin list is expected, since the other list
    // has none of these three names.
    if (c.names == &kCrossOriginNames) {
      EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(response->header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(response->header("Access-Control-Expose-Headers"), "*");
    }
    if (c.target == "/quorvel/health") {
      EXPECT_EQ(response->body, kOk);
    }
  }
}

}  // namespace
}  // namespace gateway_it
