// Forwarding through the proxy named by the environment: plain requests go to it in
// absolute form, TLS ones through a CONNECT tunnel, NO_PROXY names and local modules
// never touch it.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

// Each case starts a back end, a forward proxy and a module on loopback, then a gateway with proxy
// variables in its environment, and compares what each server received. The proxy ignores the host
// name it is asked for and dials the back end's port, so a 200 for backend.test shows that the
// request went through it. The exempted case turns this round: the gateway has to look the name up
// itself and answers 502. Each case ends by registering the module and checking that a request to
// it leaves the proxy's count unchanged.
const std::string kTlsData = std::string(GATEWAY_TEST_DATA) + "/tls/";

// A forward proxy that reaches every host name at 127.0.0.1:`upstreamPort`: the back
// end's name ("backend.test") resolves nowhere else, so whatever reaches the back end
// went through here.
TargetHandler proxyTo(int upstreamPort) {
  return [upstreamPort](const ReceivedRequest& request, TargetConnection& client) {
    int upstream = connectLoopback(upstreamPort);
    // This 502 has the same status as the one the exempted case expects from the gateway; the test
    // tells them apart by requiring that the proxy received nothing.
    if (upstream < 0) {
      client.send(httpAnswer(502));
      return;
    }
    std::string first;
    if (request.requestLine.starts_with("CONNECT ")) {
      client.send("HTTP/1.1 200 Connection established\r\n\r\n");
      // Bytes already read past the CONNECT head belong to the tunnel, so they go upstream ahead
      // of the rest; losing them would cut off the start of a TLS handshake.
      first = client.takeLeftover();
    } else {
      // The request goes on as it came, absolute form and all.
      first = request.raw + client.takeLeftover();
    }
    relayBytes(client.fd(), upstream, first);
    ::close(upstream);
  };
}

// Comparing the whole list checks the number of requests as well as their text, so an unexpected
// extra request fails the test too.
std::vector<std::string> requestLines(const FakeTarget& target) {
  std::vector<std::string> out;
  for (const auto& r : target.requests()) out.push_back(r.requestLine);
  return out;
}

TEST(OutboundProxyTest, BackendIsReachedThroughTheProxyUnlessExempted) {
  struct Case {
    std::string name;
    std::string protocol;
    std::string noProxy;
    int status;
  };
  // The leading dot in ".test" makes the entry match by suffix, which covers backend.test. An
  // empty noProxy leaves the variable unset.
  const std::vector<Case> cases = {
      {"plain request in absolute form", "http", "", 200},
      {"TLS through a tunnel", "https", "", 200},
      {"name exempted by NO_PROXY", "http", "localhost,.test", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TlsIdentity> tls;
    if (c.protocol == "https") tls = TlsIdentity{kTlsData + "server.pem", kTlsData + "server-key.pem"};
    FakeTarget backend(answerWith(httpAnswer(200)), tls);
    ASSERT_TRUE(backend.listening()) << backend.error();
    FakeTarget proxy(proxyTo(backend.port()));
    ASSERT_TRUE(proxy.listening()) << proxy.error();
    FakeTarget module(answerWith(httpAnswer(200)));
    ASSERT_TRUE(module.listening()) << module.error();

    const std::string proxyUrl = "http://" + proxy.hostPort();
    const std::string backendName = "backend.test:" + std::to_string(backend.port());
    GatewayOptions options;
    // The lambda refers to backendName and c, which both outlive the gateway within one iteration.
    options.args = [&](int port) { return backendArgs(port, backendName, c.protocol); };
    options.environment = {"HTTP_PROXY=" + proxyUrl, "HTTPS_PROXY=" + proxyUrl,
                           "SSL_CERT_FILE=" + kTlsData + "ca.pem"};
    if (!c.noProxy.empty()) options.environment.push_back("NO_PROXY=" + c.noProxy);
    std::string error;
    auto gateway = Gateway::start(options, error);
    ASSERT_TRUE(gateway) << error;
    const std::string host = gateway->hostPort();

    auto response = exchange(gateway->port(), buildRequest("GET", "/api/x?a=1", host));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(requestLines(proxy), std::vector<std::string>{});
      auto log = gateway->waitForLog("http: proxy error: ");
      ASSERT_TRUE(log);
      EXPECT_TRUE(findLine(*log, {"error: RoundTrip", "lookup backend.test", "no such host"})) << *log;
    } else if (c.protocol == "http") {
      const std::string absolute = "GET http://" + backendName + "/api/x?a=1 HTTP/1.1";
      EXPECT_EQ(requestLines(proxy), std::vector<std::string>{absolute});
      EXPECT_EQ(requestLines(backend), std::vector<std::string>{absolute});
      ASSERT_EQ(backend.requests().size(), 1u);
      EXPECT_EQ(backend.requests()[0].header("Host"), backendName);
    } else {
      // With the back end on port 5000 the proxy sees only "CONNECT backend.test:5000 HTTP/1.1";
      // the path shows up at the back end alone, in origin form.
      EXPECT_EQ(requestLines(proxy), std::vector<std::string>{"CONNECT " + backendName + " HTTP/1.1"});
      ASSERT_EQ(proxy.requests().size(), 1u);
      EXPECT_EQ(proxy.requests()[0].header("Host"), backendName);
      EXPECT_EQ(requestLines(backend), std::vector<std::string>{"GET /api/x?a=1 HTTP/1.1"});
    }

    // A module is on this machine: straight to it, whatever the proxy settings say.
    const std::size_t proxied = proxy.requests().size();
    auto registered = exchange(gateway->port(), buildRequest("POST", "/quorvel/registry", host, {},
                                                             registration("m", module.port())));
    ASSERT_EQ(statusOf(registered), 200);
    EXPECT_EQ(statusOf(exchange(gateway->port(), buildRequest("GET", "/m/y", host))), 200);
    EXPECT_EQ(requestLines(module), std::vector<std::string>{"GET /y HTTP/1.1"});
    // The count stays at 0 in the exempted case and at 1 in the other two.
    EXPECT_EQ(proxy.requests().size(), proxied);
    expectHealthyAndStop(*gateway);
  }
}

}  // namespace
}  // namespace gateway_it
