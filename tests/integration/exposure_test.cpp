// Who may reach the gateway: by default only this machine (the loopback interfaces);
// with GATEWAY_ALLOW_REMOTE=1 every interface, while registrations still come only from
// this machine and name it by a loopback Host, so that neither another host nor a page
// whose name was re-pointed at 127.0.0.1 can re-route a key.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"
#include "support/test_network.hpp"

namespace gateway_it {
namespace {

// curl from the test network: the status it got, or "000" when it could not connect.
std::string statusFromNetwork(const TestNetwork& net, const std::string& url, const std::string& extra = {}) {
  CommandOutput out = net.run("curl -sS -o /dev/null -w '%{http_code}' --max-time 10 " + extra + " '" + url +
                              "' 2>/dev/null");
  return out.output;
}

std::unique_ptr<Gateway> startGateway(std::vector<std::string> environment = {}) {
  std::string error;
  GatewayOptions options;
  options.environment = std::move(environment);
  auto gateway = Gateway::start(options, error);
  EXPECT_TRUE(gateway) << error;
  return gateway;
}

TEST(ExposureTest, ListensOnTheLoopbackInterfacesOnlyByDefault) {
  TestNetwork net;
  if (!net.usable()) GTEST_SKIP() << "no test network here: " << net.error();
  auto gateway = startGateway();
  ASSERT_TRUE(gateway);
  const std::string health = buildRequest("GET", "/quorvel/health", gateway->hostPort());
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    HttpConnection connection(gateway->port(), address);
    if (!connection.connected() && address == "::1") continue;  // a system without IPv6
    ASSERT_TRUE(connection.send(health)) << connection.error();
    EXPECT_EQ(statusOf(connection.read()), 200);
  }
  EXPECT_EQ(statusFromNetwork(net, "http://" + net.localAddress() + ":" + std::to_string(gateway->port()) +
                                       "/quorvel/health"),
            "000");
  expectHealthyAndStop(*gateway);
}

TEST(ExposureTest, OpenedToTheNetworkItStillTakesRegistrationsFromThisMachineOnly) {
  TestNetwork net;
  if (!net.usable()) GTEST_SKIP() << "no test network here: " << net.error();
  auto gateway = startGateway({"GATEWAY_ALLOW_REMOTE=1"});
  ASSERT_TRUE(gateway);
  const std::string base = "http://" + net.localAddress() + ":" + std::to_string(gateway->port());
  EXPECT_EQ(statusFromNetwork(net, base + "/quorvel/health"), "200");

  // From the other host, whatever Host it names.
  for (std::string host : {net.localAddress() + ":" + std::to_string(gateway->port()),
                           "localhost:" + std::to_string(gateway->port())}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(statusFromNetwork(net, base + "/quorvel/registry",
                                "-H 'Host: " + host + "' --data '" + registration("far", 9100) + "'"),
              "403");
  }
  EXPECT_EQ(statusOf(exchange(gateway->port(), buildRequest("GET", "/far/x", gateway->hostPort()))), 404);
  expectHealthyAndStop(*gateway);
}

using RegistrationHostTest = GatewayTest;

TEST_F(RegistrationHostTest, OnlyALoopbackHostMayRegister) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"localhost", 200},
      {"LocalHost:" + p, 200},
      {"127.0.0.1:" + p, 200},
      {"127.9.8.7", 200},
      {"[::1]", 200},
      {"[::1]:" + p, 200},
      {"evil.example:" + p, 403},
      {"evil.example", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.", 403},
      {"[::2]:" + p, 403},
      {"2130706433", 403},
      {"0x7f.0.0.1", 403},
      {"[::ffff:127.0.0.1]", 403},
      {"localhost:" + p + "x", 403},
      {"[::1", 403},
  };
  FakeTarget module(answerWith(httpAnswer(200, {}, "ok")));
  ASSERT_TRUE(module.listening()) << module.error();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string name = "host" + std::to_string(index++);
    // A page under that name calling the gateway as its own origin: same-origin, from
    // loopback.
    auto response =
        exchange(port(), buildRequest("POST", "/quorvel/registry", c.host, {"Origin: http://" + c.host},
                                      registration(name, module.port())));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status == 403) {
      EXPECT_TRUE(errorMessage(response->body)) << response->body;
    }
    // A refused registration stores nothing: the key stays unknown.
    EXPECT_EQ(statusOf(request("GET", "/" + name + "/x")), c.status == 200 ? 200 : 404);
  }
}

}  // namespace
}  // namespace gateway_it
