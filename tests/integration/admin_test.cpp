// The operator's window: the admin port opened by GATEWAY_ADMIN_PORT, who may read it,
// what /status and /metrics show after traffic (and what they never show), and the
// gateway going on without it when its port cannot be had.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"
#include "support/ws_peer.hpp"

namespace gateway_it {
namespace {

namespace json = boost::json;

constexpr std::string_view kAdminNotice = "admin port: ";

std::optional<HttpResponse> adminGet(int port, std::string_view target,
                                     const std::vector<std::string>& headers = {},
                                     std::string_view method = "GET", std::string address = "127.0.0.1") {
  HttpConnection connection(port, address);
  if (!connection.connected()) return std::nullopt;
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  if (!connection.send(buildRequest(method, target, host + ":" + std::to_string(port), headers)))
    return std::nullopt;
  return connection.read(method == "HEAD");
}

json::object adminStatus(int adminPort) {
  auto answer = adminGet(adminPort, "/status");
  if (!answer || answer->status != 200) return {};
  boost::system::error_code ec;
  json::value value = json::parse(answer->body, ec);
  return ec || !value.is_object() ? json::object{} : value.as_object();
}

const json::object* routeOf(const json::object& status, std::string_view label) {
  const json::value* routes = status.if_contains("routes");
  if (!routes || !routes->is_array()) return nullptr;
  for (const auto& route : routes->as_array()) {
    const json::value* name = route.is_object() ? route.as_object().if_contains("label") : nullptr;
    if (name && name->is_string() && name->as_string() == label) return &route.as_object();
  }
  return nullptr;
}

std::string text(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : "<not a text: " + json::serialize(value) + ">";
}

std::int64_t count(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_int64()    ? v->as_int64()
         : v && v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64())
                               : -1;
}

// A gateway with its back end on a fake target and the admin port open.
class AdminTest : public BackendGatewayTest {
 protected:
  void SetUp() override {
    adminPort_ = pickFreePort();
    ASSERT_NE(adminPort_, 0);
    BackendGatewayTest::SetUp();
    // It listens a moment after the main port.
    ASSERT_TRUE(waitForPort(adminPort_)) << gateway().process().stderrText();
  }
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options = BackendGatewayTest::gatewayOptions();
    options.environment.push_back("GATEWAY_ADMIN_PORT=" + std::to_string(adminPort_));
    return options;
  }
  int adminPort() const { return adminPort_; }

  // Waits until /status satisfies `ready` (its counters are read while the loops count).
  json::object waitForStatus(const std::function<bool(const json::object&)>& ready) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    json::object status;
    do {
      status = adminStatus(adminPort_);
      if (ready(status)) return status;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "the status never got there: " << json::serialize(status);
    return status;
  }

 private:
  int adminPort_ = 0;
};

TEST_F(AdminTest, AnswersOnlyGetAndHeadFromThisMachinesOwnPages) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", {}, 200},
      {"GET", "/status?x=1", {}, 200},
      {"HEAD", "/metrics", {}, 200},
      {"GET", "/nothing", {}, 404},
      // The page's own requests, whether or not the browser names its origin.
      {"GET", "/status", {"Origin: http://127.0.0.1:" + std::to_string(adminPort())}, 200},
      {"POST", "/status", {}, 405},
      {"DELETE", "/", {}, 405},
      {"OPTIONS", "/status", {"Origin: http://evil.example", "Access-Control-Request-Method: GET"}, 405},
      // A page of another site, or one whose name was re-pointed at this machine.
      {"GET", "/status", {"Origin: http://evil.example"}, 403},
      {"GET", "/metrics", {"Host: evil.example"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.headers.empty() ? "" : " " + c.headers.front()));
    std::optional<HttpResponse> answer;
    if (!c.headers.empty() && c.headers.front().starts_with("Host: ")) {
      answer = exchange(adminPort(), "GET " + c.target + " HTTP/1.1\r\n" + c.headers.front() + "\r\n\r\n");
    } else {
      answer = adminGet(adminPort(), c.target, c.headers, c.method);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->accessControlHeaderNames(), std::vector<std::string>{});
    if (c.status == 405) {
      EXPECT_EQ(answer->header("Allow"), "GET, HEAD");
    }
  }
  auto page = adminGet(adminPort(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->header("Content-Security-Policy").value_or("").find("default-src 'none'"),
            std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
  auto metrics = adminGet(adminPort(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // Both loopback interfaces, where the system has IPv6; nothing of the main port changes.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (v6 >= 0) ::close(v6);
  if (v6 >= 0) {
    EXPECT_EQ(statusOf(adminGet(adminPort(), "/status", {}, "GET", "::1")), 200);
  }
  EXPECT_EQ(statusOf(request("GET", "/status")), 404);
  EXPECT_EQ(gateway().process().stderrText().find(kAdminNotice), std::string::npos);
}

TEST_F(AdminTest, StatusAndMetricsShowTrafficButNoSecrets) {
  setScript([](const ReceivedRequest&, TargetConnection& connection) {
    connection.send(httpAnswer(200, {"Set-Cookie: sid=CookieValueSecret; Path=/"}, "ok"));
  });
  FakeTarget module(answerWith(httpAnswer(200, {}, "module")));
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("mod", module.port());
  registerModule("dead", pickFreePort());
  WsTarget service;
  ASSERT_TRUE(service.listening()) << service.error();
  registerModule("live", service.port());

  EXPECT_EQ(statusOf(request("GET", "/mod/a?token=QuerySecret", {"X-Token: HeaderSecret"}, "BodySecret")),
            200);
  EXPECT_EQ(statusOf(request("GET", "/api/login")), 200);
  EXPECT_EQ(statusOf(request("GET", "/dead/x")), 502);
  EXPECT_EQ(statusOf(request("GET", "/unknown/x")), 404);
  WsOpening opened = openWebSocket(port(), "/live/chat");
  ASSERT_TRUE(opened.socket) << opened.error;
  auto session = service.nextSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(opened.socket->send(1, "PayloadSecret"));
  ASSERT_TRUE(session->readFrame());

  json::object status = waitForStatus([](const json::object& s) {
    const json::object* live = routeOf(s, "live");
    return live && count(*live, "messages_to_target") == 1 && routeOf(s, "dead") &&
           count(*routeOf(s, "dead"), "errors") == 1;
  });
  const json::object* mod = routeOf(status, "mod");
  ASSERT_TRUE(mod);
  EXPECT_EQ(count(*mod, "requests"), 1);
  EXPECT_EQ(count(*mod, "errors"), 0);
  EXPECT_EQ(count(*mod, "last_status"), 200);
  EXPECT_EQ(text(mod->at("source")), "registered");
  EXPECT_EQ(text(mod->at("http_target")), "http://127.0.0.1:" + std::to_string(module.port()));
  EXPECT_FALSE(mod->at("p99_ms").is_null());
  const json::object* dead = routeOf(status, "dead");
  EXPECT_EQ(count(*dead, "last_status"), 502);
  EXPECT_EQ(count(*dead, "recent_errors"), 1);
  EXPECT_EQ(count(*routeOf(status, "/other"), "requests"), 1);
  EXPECT_EQ(text(routeOf(status, "api")->at("source")), "seeded");
  EXPECT_EQ(count(*routeOf(status, "live"), "sessions_open"), 1);
  EXPECT_EQ(count(*routeOf(status, "live"), "bytes_to_target"), 13);
  const json::object& forwarding = status.at("forwarding").as_object();
  EXPECT_EQ(count(forwarding, "http_retries"), 2);
  EXPECT_EQ(count(forwarding.at("failures").as_object(), "refused"), 3);
  EXPECT_EQ(count(status.at("registrations").as_object(), "stored"), 3);
  const json::array& domains = status.at("jar").as_object().at("domains").as_array();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(text(domains[0].at("domain")), backend().hostPort());
  EXPECT_EQ(text(domains[0].at("cookies").as_array()[0].at("name")), "sid");
  EXPECT_EQ(count(domains[0].at("cookies").as_array()[0].as_object(), "size"), 21);
  EXPECT_EQ(text(status.at("options").at("remoteHost")), backend().hostPort());

  auto metrics = adminGet(adminPort(), "/metrics");
  ASSERT_TRUE(metrics);
  for (const char* line :
       {R"(route_gateway_requests_total{route="mod",method="GET",status_class="2xx"} 1)",
        R"(route_gateway_requests_total{route="/other",method="GET",status_class="4xx"} 1)",
        R"(route_gateway_route_errors_total{route="dead"} 1)",
        R"(route_gateway_forward_failures_total{kind="refused"} 3)",
        R"(route_gateway_websocket_sessions_open{route="live"} 1)",
        R"(route_gateway_cookie_captures_total 1)"}) {
    EXPECT_NE(metrics->body.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                               << metrics->body;
  }
  const std::string page = adminGet(adminPort(), "/")->body;
  for (const std::string& shown : {json::serialize(status), metrics->body, page}) {
    for (const char* secret :
         {"CookieValueSecret", "QuerySecret", "HeaderSecret", "BodySecret", "PayloadSecret"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
  }

  // What promtool, Prometheus' own checker, makes of the text.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (scripts/setup.sh installs the prometheus package)";
  }
  const std::string file = gateway().file("metrics.txt");
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(out);
    std::fwrite(metrics->body.data(), 1, metrics->body.size(), out);
    std::fclose(out);
  }
  const CommandOutput check = runCommand("promtool check metrics < '" + file + "' 2>&1");
  EXPECT_EQ(check.exitStatus, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

TEST_F(AdminTest, ConnectionsOfTheMainPortAreCounted) {
  // Held open, idle after its answer; the admin port's own connections do not count.
  HttpConnection idle(port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send(buildRequest("GET", "/quorvel/health", gateway().hostPort())));
  ASSERT_EQ(statusOf(idle.read()), 200);
  // A framing the server refuses: a coding under "chunked".
  EXPECT_EQ(statusOf(exchange(port(), "POST /mod/x HTTP/1.1\r\nHost: " + gateway().hostPort() +
                                          "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")),
            501);
  json::object status = waitForStatus([](const json::object& s) {
    const json::value* c = s.if_contains("connections");
    return c && count(c->as_object(), "refused_framings") == 1 && count(c->as_object(), "open") == 1;
  });
  const json::object& connections = status.at("connections").as_object();
  EXPECT_GE(count(connections, "total"), 3);
  EXPECT_EQ(count(connections, "head_timeouts"), 0);
}

// Without the variable nothing is said; a value that is no port, or a port another
// process holds, is said once on standard error and the gateway serves on.
TEST(AdminPortTest, APortThatCannotBeHadCostsOnlyTheWindow) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::optional<std::string> value;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"abc",
       R"(admin port: GATEWAY_ADMIN_PORT="abc" is not a port number from 1 to 65535; serving without it)"},
      {"0", R"(admin port: GATEWAY_ADMIN_PORT="0" is not a port number from 1 to 65535; serving without it)"},
      {"65536",
       R"(admin port: GATEWAY_ADMIN_PORT="65536" is not a port number from 1 to 65535; serving without it)"},
      {busy, "admin port: listen tcp :" + busy + ": bind: address already in use; serving without it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    GatewayOptions options;
    if (c.value) options.environment.push_back("GATEWAY_ADMIN_PORT=" + *c.value);
    std::string error;
    auto gateway = Gateway::start(options, error);
    ASSERT_TRUE(gateway) << error;
    auto probe = exchange(gateway->port(), buildRequest("GET", "/quorvel/health", gateway->hostPort()));
    EXPECT_EQ(statusOf(probe), 200);
    const std::string stderrText = gateway->process().stderrText();
    EXPECT_EQ(stderrText, c.notice.empty() ? "" : c.notice + "\n");
    EXPECT_EQ(gateway->process().stdoutText().find("Admin page"), std::string::npos);
    expectHealthyAndStop(*gateway);
  }
  ::close(holder);
}

}  // namespace
}  // namespace gateway_it
