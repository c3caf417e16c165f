// HTTP forwarding as the client and the target each see it on the wire: how the request
// is rewritten, which headers cross, how bodies are framed, how failures of the target
// are retried and answered, and how answers that arrive piece by piece or break off
// reach the client.
//
// Answer bodies: the gateway currently drops the body bytes that reach it in the same
// read as the answer's head (see the disabled AnswerBodyThatComesWithTheHead test).
// Tests about other things therefore have their targets answer without a body, or send
// the body only once the client has the head, which keeps head and body in separate
// reads.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

// The pause after each failed attempt, and how many attempts a request gets.
constexpr auto kRetryPause = 500ms;
// Taken together the two give 3 * 500 ms = 1.5 s. A request whose attempts were all refused must
// last at least that long, and one that must not be retried has to end sooner.
constexpr int kAttempts = 3;

// Ends with a slash, so that file names can be appended as they are.
const std::string kTlsData = std::string(GATEWAY_TEST_DATA) + "/tls/";

// The ID of "[req:ID]" in a log record, or "".
std::string requestId(const std::string& record) {
  constexpr std::string_view kOpen = "[req:";
  auto start = record.find(kOpen);
  if (start == std::string::npos) return "";
  // Moves from the bracket to the ID itself: in "x [req:42] y" the mark is found at 2, start
  // becomes 7, the closing bracket is at 9 and the ID is "42".
  start += kOpen.size();
  auto end = record.find(']', start);
  if (end == std::string::npos) return "";
  std::string id = record.substr(start, end - start);
  // An ID with anything but digits in it counts as none. An empty one, "[req:]", passes the check
  // and gives "" too.
  return id.find_first_not_of("0123456789") == std::string::npos ? id : "";
}

// One entry for each record, in order. A record without an ID contributes "" rather than being
// skipped, so comparing the result with a list of equal IDs also shows up a record that lacks one.
std::vector<std::string> idsOf(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(requestId(r));
  return out;
}

// Starts a gateway apart from the fixture's, for tests that need another back end address,
// protocol or environment. A failed start is recorded here but does not end the test: the caller
// gets null and must check for it before going on.
std::unique_ptr<Gateway> startGateway(const std::string& remoteHost, const std::string& protocol = "http",
                                      std::vector<std::string> environment = {}) {
  GatewayOptions options;
  // Captures copies of the host and the protocol, so the function stays usable after this one has
  // returned and its parameters are gone.
  options.args = [=](int port) { return backendArgs(port, remoteHost, protocol); };
  options.environment = std::move(environment);
  std::string error;
  auto gateway = Gateway::start(options, error);
  EXPECT_TRUE(gateway) << error;
  return gateway;
}

// Takes the gateway as a parameter, so that it serves the fixture's and the ones from startGateway
// alike. The Host header is that gateway's own address, which makes it easy to tell from the
// target's when a test looks at what was forwarded.
std::optional<HttpResponse> get(Gateway& gateway, std::string_view target,
                                const std::vector<std::string>& headers = {}) {
  return exchange(gateway.port(), buildRequest("GET", target, gateway.hostPort(), headers));
}

using ForwardingTest = BackendGatewayTest;

TEST_F(ForwardingTest, PathAndQueryAreRewrittenForTheTarget) {
  FakeTarget module(answerWith(httpAnswer(200)));
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());

  struct Case {
    // "module" for the module, otherwise what follows the back end's host:port in
    // -remoteHost ("" for the gateway of the fixture).
    std::string remote;
    std::string target;
    // The path and query in the request line that the target must receive.
    std::string expected;
  };
  // A path keeps its escapes while it is untouched, but loses them once a trailing slash or a
  // module's key is taken off: /api/a%2Fb stays, /api/a%2Fb/ becomes /api/a/b. A query is passed
  // on in its own order unless a pair in it cannot be parsed; then it is rebuilt without that pair
  // and sorted by key, so z=1&a=2&b=%zz becomes a=2&z=1. A semicolon spoils its pair in the same
  // way as a bad escape.
  const std::vector<Case> cases = {
      {"", "/api/users/?a=1", "/api/users?a=1"},
      {"", "/zov-server/v1/items", "/zov-server/v1/items"},
      {"", "/api/q?z=1&a=2&b=%zz", "/api/q?a=2&z=1"},
      {"", "/api/q?q=a+b&x=1;y=2", "/api/q?q=a+b"},
      {"", "/api/q?z=1&a=2", "/api/q?z=1&a=2"},
      {"", "/api/a%2Fb", "/api/a%2Fb"},
      {"", "/api/a%2Fb/", "/api/a/b"},
      {"module", "/m/x/y/", "/x/y"},
      {"module", "/m", "/"},
      {"module", "/m/", "/"},
      {"module", "/m/a%2Fb", "/a/b"},
      {"module", "/m/x?b=2&a=1", "/x?b=2&a=1"},
      {"/base", "/api/x", "/base/api/x"},
      {"/base/", "/api/x", "/base/api/x"},
      {"?k=1", "/api/x?a=2", "/api/x?k=1&a=2"},
  };
  // The extra gateways by the suffix of their -remoteHost. They live until the end of the test,
  // since each has to be stopped and checked after the loop.
  std::map<std::string, std::unique_ptr<Gateway>> others;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + " " + c.target);
    Gateway* via = &gateway();
    if (c.remote != "" && c.remote != "module") {
      // A reference to the map's slot, which is null when the key is new. Starting the gateway
      // through it fills the map, so a later case with the same suffix would reuse the process.
      auto& other = others[c.remote];
      if (!other) other = startGateway(backend().hostPort() + c.remote);
      ASSERT_TRUE(other);
      via = other.get();
    }
    FakeTarget& target = c.remote == "module" ? module : backend();
    auto response = get(*via, c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    auto received = target.requests();
    ASSERT_FALSE(received.empty());
    // The targets outlive the single case and keep the requests of earlier ones, so the last
    // request is the one that belongs to this case.
    EXPECT_EQ(received.back().requestLine, "GET " + c.expected + " HTTP/1.1");
    // The target sees its own address as Host, not the gateway's that the client sent. Comparing
    // the whole list also catches a second Host header.
    EXPECT_EQ(received.back().headerValues("Host"), std::vector<std::string>{target.hostPort()});
  }
  for (auto& [remote, other] : others) expectHealthyAndStop(*other);
}

TEST_F(ForwardingTest, HopByHopAndForwardingHeadersStayBehind) {
  struct Case {
    std::string name;
    std::vector<std::string> sent;
    std::vector<std::string> absent;
    // Each name with the complete list of its values, so that a header sent twice fails as well as
    // a wrong one.
    std::vector<std::pair<std::string, std::vector<std::string>>> present;
  };
  // X-Trace must vanish because the client's Connection header names it, and of Te nothing but
  // "trailers" may cross. The first client sends neither User-Agent nor Accept-Encoding: the
  // gateway must not invent an agent, but asks for gzip on its own account. The second client
  // sends both, and they must arrive unchanged.
  const std::vector<Case> cases = {
      {"hop-by-hop",
       {"X-Forwarded-For: 10.0.0.1", "X-Forwarded-Host: far.example", "X-Forwarded-Proto: https",
        "Forwarded: for=10.0.0.1", "Proxy-Authorization: Basic dTpw", "Keep-Alive: timeout=5",
        "Connection: keep-alive, X-Trace", "X-Trace: 1", "Te: deflate, trailers", "X-Kept: yes"},
       {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded", "Proxy-Authorization",
        "Keep-Alive", "X-Trace", "User-Agent", "Content-Length", "Transfer-Encoding"},
       {{"Te", {"trailers"}}, {"X-Kept", {"yes"}}, {"Connection", {"close"}}, {"Accept-Encoding", {"gzip"}}}},
      {"client's own agent and encoding",
       {"User-Agent: probe/1", "Accept-Encoding: br", "Te: deflate"},
       {"Te"},
       {{"User-Agent", {"probe/1"}}, {"Accept-Encoding", {"br"}}, {"Connection", {"close"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(statusOf(request("GET", "/api/headers", c.sent)), 200);
    auto received = backend().requests();
    ASSERT_FALSE(received.empty());
    const ReceivedRequest& seen = received.back();
    for (const auto& name : c.absent) EXPECT_FALSE(seen.header(name)) << name << "\n" << seen.raw;
    for (const auto& [name, values] : c.present) EXPECT_EQ(seen.headerValues(name), values) << name;
  }
}

TEST_F(ForwardingTest, GzipAnswerIsDecodedOnlyForClientsThatDidNotAskForIt) {
  const std::string text(4000, 'z');
  const std::string packed = gzipped(text);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // The fixed part of a gzip header is 10 bytes long, so the first chunk holds no compressed data
  // yet and the decoder has to carry its state over to the second.
  const std::string body = chunkedBody({packed.substr(0, 10), packed.substr(10)});
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    // The Content-Encoding the client must see, or nothing when the header must be gone because
    // the body was decoded.
    std::optional<std::string> encoding;
  };
  const std::vector<Case> cases = {
      // The gateway asked for gzip on its own: it decodes.
      {"no Accept-Encoding", {}, text, std::nullopt},
      // The client asked for it: the encoded bytes pass as they came.
      {"client accepts gzip", {"Accept-Encoding: gzip"}, packed, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the target whose handler uses it, so that it is destroyed after the target.
    Signal headSeen;
    FakeTarget module(answerInSteps(head, headSeen, body));
    ASSERT_TRUE(module.listening()) << module.error();
    registerModule("zipped", module.port());

    HttpConnection client(port());
    ASSERT_TRUE(client.send(buildRequest("GET", "/zipped/text", gateway().hostPort(), c.headers)));
    const bool headArrived = client.waitForBytes("\r\n\r\n");
    // Given before the result is asserted: a failed assertion leaves the loop body, and the
    // target's handler would otherwise still be waiting for the signal.
    headSeen.notify();
    ASSERT_TRUE(headArrived) << client.error();
    auto response = client.read();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->header("Content-Encoding"), c.encoding);
    EXPECT_EQ(response->header("Content-Type"), "text/plain");
  }
}

TEST_F(ForwardingTest, RequestBodiesAreSentOnAsTheTransportFramesThem) {
  const std::string host = gateway().hostPort();
  struct Case {
    std::string name;
    std::string request;
    // This and the next field are what the target must see. Nothing means that the header must be
    // absent, not merely empty.
    std::optional<std::string> contentLength;
    std::optional<std::string> transferEncoding;
    std::string body;
  };
  // The framing follows from whether there is a body, not from how the client framed it: "hello"
  // goes out in chunks even when it came with a length. Without a body, POST and PUT announce a
  // length of 0, with or without such a header from the client, while GET and DELETE carry neither
  // header.
  const std::vector<Case> cases = {
      {"POST with a length", buildRequest("POST", "/api/in", host, {}, "hello"), std::nullopt, "chunked",
       "hello"},
      {"POST in chunks",
       "POST /api/in HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunkedBody({"hel", "lo"}),
       std::nullopt, "chunked", "hello"},
      {"POST without a body", buildRequest("POST", "/api/in", host, {"Content-Length: 0"}), "0", std::nullopt,
       ""},
      {"PUT without a body", buildRequest("PUT", "/api/in", host), "0", std::nullopt, ""},
      {"GET", buildRequest("GET", "/api/in", host), std::nullopt, std::nullopt, ""},
      {"DELETE", buildRequest("DELETE", "/api/in", host), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(statusOf(exchange(port(), c.request)), 200);
    auto received = backend().requests();
    ASSERT_FALSE(received.empty());
    const ReceivedRequest& seen = received.back();
    EXPECT_TRUE(seen.complete) << seen.raw;
    EXPECT_EQ(seen.header("Content-Length"), c.contentLength) << seen.raw;
    EXPECT_EQ(seen.header("Transfer-Encoding"), c.transferEncoding) << seen.raw;
    EXPECT_EQ(seen.body, c.body);
    // Nothing follows the request on the connection.
    EXPECT_TRUE(seen.raw.ends_with(c.transferEncoding ? "0\r\n\r\n" : "\r\n\r\n")) << seen.raw;
  }
}

TEST_F(ForwardingTest, CrossOriginHeadersOfTheTargetGiveWayToTheGateways) {
  // The target's values differ from the gateway's wherever the gateway has one of its own, so the
  // assertions can tell whose value reached the client.
  setScript(answerWith(httpAnswer(
      200, {"Access-Control-Allow-Origin: http://target.example", "Access-Control-Allow-Credentials: false",
            "Access-Control-Expose-Headers: X-Own", "Access-Control-Allow-Methods: GET", "Vary: Origin",
            "Access-Control-Allow-Private-Network: false"})));
  auto response = request("GET", "/api/cors", {"Origin: http://other"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  using Values = std::vector<std::string>;
  EXPECT_EQ(response->headerValues("Access-Control-Allow-Origin"), Values{"*"});
  EXPECT_EQ(response->headerValues("Access-Control-Allow-Credentials"), Values{"true"});
  EXPECT_EQ(response->headerValues("Access-Control-Expose-Headers"), Values{"*"});
  EXPECT_EQ(response->headerValues("Access-Control-Allow-Methods"), Values{"GET"});
  EXPECT_EQ(response->headerValues("Vary"), Values{"Origin"});
  // Here both values reach the client, the gateway's "true" ahead of the target's "false". The
  // extra parentheses are needed because the preprocessor would take the comma inside the braces
  // as a separator of macro arguments.
  EXPECT_EQ(response->headerValues("Access-Control-Allow-Private-Network"), (Values{"true", "false"}));
}

TEST_F(ForwardingTest, ErrorStatusOfTheTargetIsAnAnswerNotAFailure) {
  setScript(answerWith(httpAnswer(503, {"Retry-After: 1"})));
  auto response = request("GET", "/api/busy");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->header("Retry-After"), "1");

  // The record is written before the target is asked, so it is there by now.
  const std::string log = gateway().logText();
  EXPECT_EQ(findLines(log, {"http: proxying request to http://" + backend().hostPort() + "/api/busy"}).size(),
            1u)
      << log;
  EXPECT_TRUE(findLines(log, {R"("level":"error")"}).empty()) << log;
  // With the single record above this shows that a 503 is not retried: an attempt counts as failed
  // when no answer comes, not when the answer is an error.
  EXPECT_EQ(backend().connections(), 1u);

  // A key nobody registered is not forwarded anywhere.
  auto unknown = request("GET", "/nokey/x");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");
  // Still the one record from /api/busy, so the request with the unknown key added none.
  EXPECT_EQ(findLines(gateway().logText(), {"proxying request"}).size(), 1u);
}

// The record of an attempt is in the kernel before the target can see the request: a
// gateway killed the moment the request arrives has still logged it.
TEST_F(ForwardingTest, AttemptRecordSurvivesAKillTheMomentTheTargetSeesTheRequest) {
  // Read before the target exists, so that its handler can hold a plain copy and need not go
  // through the fixture while the gateway is dying.
  const pid_t pid = gateway().process().pid();
  Signal seen;
  FakeTarget module([pid, &seen](const ReceivedRequest&, TargetConnection&) {
    ::kill(pid, SIGKILL);
    // Notified after the kill, so whoever waits for this signal knows that SIGKILL has already
    // been sent.
    seen.notify();
  });
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());

  HttpConnection client(port());
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send(buildRequest("GET", "/m/killed?n=1", gateway().hostPort())));
  ASSERT_TRUE(seen.wait());
  // The gateway died without answering, so the client must find its connection ended rather than a
  // response.
  EXPECT_FALSE(client.read());
  // The log is read once the process has gone: whatever it holds then was written before the kill
  // took effect.
  ASSERT_TRUE(gateway().process().waitForExit());
  const std::string log = gateway().logText();
  EXPECT_EQ(findLines(log, {"http: proxying request to http://127.0.0.1:" + std::to_string(module.port()) +
                            "/killed?n=1"})
                .size(),
            1u)
      << log;

  std::string error;
  // Brings the fixture's gateway up again, so that the test ends as it began, with one running.
  ASSERT_TRUE(gateway().restart(error)) << error;
}

TEST_F(ForwardingTest, RefusedConnectionIsTriedThreeTimesWithPauses) {
  const int closed = pickFreePort();
  registerModule("gone", closed);
  const auto start = Clock::now();
  auto response = request("GET", "/gone/x");
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  EXPECT_EQ(response->body, "");
  // At least 1.5 s, which means a pause follows the third failure too: with pauses just between
  // the attempts the sum would be 1 s.
  EXPECT_GE(elapsed, kAttempts * kRetryPause);

  // The record of the final failure comes after those of the attempts, so a log that contains it
  // can be searched for the others without waiting again.
  auto log = gateway().waitForLog("http: proxy error: ");
  ASSERT_TRUE(log) << gateway().logText();
  auto attempts =
      findLines(*log, {"http: proxying request to http://127.0.0.1:" + std::to_string(closed) + "/x"});
  auto failures = findLines(*log, {R"("level":"error")", "error: SyscallError", "connection refused"});
  ASSERT_EQ(attempts.size(), 3u) << *log;
  ASSERT_EQ(failures.size(), 3u) << *log;
  const std::string id = requestId(attempts.front());
  // Without this check, records that had no ID at all would pass the comparisons below, as three
  // equal empty strings.
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(idsOf(attempts), std::vector<std::string>(3, id));
  EXPECT_EQ(idsOf(failures), std::vector<std::string>(3, id));
  // One for the request as a whole, where the SyscallError records count its attempts.
  EXPECT_EQ(findLines(*log, {"http: proxy error: "}).size(), 1u) << *log;
}

TEST_F(ForwardingTest, UnresolvableNameIsNotRetried) {
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails whatever
  // network the test runs in.
  auto unresolvable = startGateway("nosuch.invalid:1");
  ASSERT_TRUE(unresolvable);
  const auto start = Clock::now();
  auto response = get(*unresolvable, "/api/x");
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  // Less than the 1.5 s that three failed attempts would spend in pauses.
  EXPECT_LT(elapsed, kAttempts * kRetryPause);

  auto log = unresolvable->waitForLog("http: proxy error: ");
  ASSERT_TRUE(log) << unresolvable->logText();
  EXPECT_EQ(findLines(*log, {"proxying request"}).size(), 1u) << *log;
  // Both texts have to be in the same record, which ties the failure to the lookup.
  EXPECT_EQ(findLines(*log, {"error: RoundTrip", "lookup nosuch.invalid"}).size(), 1u) << *log;
  EXPECT_TRUE(findLines(*log, {"SyscallError"}).empty()) << *log;
  expectHealthyAndStop(*unresolvable);
}

TEST_F(ForwardingTest, ResetAfterTheRequestIsRetriedWithTheWholeBody) {
  // Runs when the request has been received, so the gateway has already sent its body and must
  // have kept a copy to send it again.
  FakeTarget resetting([](const ReceivedRequest&, TargetConnection& connection) { connection.reset(); });
  ASSERT_TRUE(resetting.listening()) << resetting.error();
  registerModule("flaky", resetting.port());

  auto response = request("POST", "/flaky/submit", {"Content-Type: text/plain"}, "payload");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 502);
  auto received = resetting.requests();
  // The client asked once; the three requests are the gateway's attempts. A POST is repeated like
  // any other request after a reset.
  ASSERT_EQ(received.size(), 3u);
  for (const auto& seen : received) {
    EXPECT_TRUE(seen.complete) << seen.raw;
    EXPECT_EQ(seen.requestLine, "POST /submit HTTP/1.1");
    EXPECT_EQ(seen.body, "payload");
  }
  auto log = gateway().waitForLog("http: proxy error: ");
  ASSERT_TRUE(log);
  EXPECT_EQ(findLines(*log, {"error: SyscallError", "connection reset by peer"}).size(), 3u) << *log;
}

TEST_F(ForwardingTest, EventStreamPiecesReachTheClientAsTheTargetSendsThem) {
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;  // each sent once the client has all before it
    std::string end;                  // "" for the end of the connection
  };
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  // The same two events in both framings. "data: 1" and two line feeds make 9 bytes, hence the
  // chunk size of 9.
  const std::vector<Case> cases = {
      {"until the end of the connection", head + "\r\n", {"data: 1\n\n", "data: 2\n\n"}, ""},
      {"chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n",
       {"9\r\ndata: 1\n\n\r\n", "9\r\ndata: 2\n\n\r\n"},
       "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal headSeen;
    Signal firstSeen;
    std::atomic<bool> toldInTime = false;
    FakeTarget stream([&](const ReceivedRequest&, TargetConnection& connection) {
      connection.send(c.head);
      bool told = headSeen.wait();
      connection.send(c.pieces[0]);
      // The wait stands on the left so that it happens even when the first one failed. The other
      // way round, the second piece would go out without waiting for the client.
      told = firstSeen.wait() && told;
      // Set before the last piece goes: the client may have read it all by the time this
      // thread runs again.
      toldInTime = told;
      connection.send(c.pieces[1] + c.end);
    });
    ASSERT_TRUE(stream.listening()) << stream.error();
    registerModule("events", stream.port());

    HttpConnection client(port());
    ASSERT_TRUE(client.send(
        buildRequest("GET", "/events/feed", gateway().hostPort(), {"Accept: text/event-stream"})));
    const bool headArrived = client.waitForBytes("\r\n\r\n");
    headSeen.notify();
    // When the head never came, the second wait is skipped instead of running into its own time
    // limit.
    const bool firstArrived = headArrived && client.waitForBytes("data: 1\n\n");
    // Both signals are given before the assertions, which may leave the loop body while the
    // handler is still waiting for one of them.
    firstSeen.notify();
    ASSERT_TRUE(headArrived) << client.error() << "\n" << client.pending();
    ASSERT_TRUE(firstArrived) << client.error() << "\n" << client.pending();
    auto response = client.read();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Type"), "text/event-stream");
    // The pieces joined, without chunk sizes: the client's reader has removed whatever framing the
    // gateway used.
    EXPECT_EQ(response->body, "data: 1\n\ndata: 2\n\n");
    EXPECT_TRUE(toldInTime);
  }
}

// A target that breaks off mid-body: what was sent stays sent and the client's connection
// is closed. When not one body byte came, nothing has gone out yet and the recovery stage
// answers 500 with an empty body (not with the failed answer's length).
TEST_F(ForwardingTest, TargetBreakingOffMidBodyEndsTheClientConnection) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n";
  // Waits until standard error holds both the mark of the recovery stage and the reason for the
  // broken copy, since the report may be written after the client has seen its connection end.
  auto expectReport = [&] {
    auto report = waitForFile(gateway().process().stderrPath(), [](std::string_view text) {
      return text.find("[Recovery]") != text.npos &&
             text.find("httputil: ReverseProxy read error during body copy") != text.npos;
    });
    EXPECT_TRUE(report) << gateway().process().stderrText();
  };
  {
    SCOPED_TRACE("10 bytes of 100000");
    FakeTarget cut(answerWith(head + "0123456789"));
    ASSERT_TRUE(cut.listening()) << cut.error();
    registerModule("cut", cut.port());

    // A limit of 5 s, so that a gateway that kept the connection open would make the read fail for
    // another reason than the close asserted below.
    HttpConnection client(port(), "127.0.0.1", 5s);
    ASSERT_TRUE(client.send(buildRequest("GET", "/cut/file", gateway().hostPort())));
    EXPECT_FALSE(client.read());
    // Closed, not left waiting for the rest of the body.
    EXPECT_NE(client.error().find("the connection was closed"), std::string::npos) << client.error();
    const std::string& got = client.pending();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("\r\nContent-Length: 100000\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << got;
    // The 10 bytes that came are passed on, and nothing is added after them: no padding up to the
    // announced length and no error page.
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123456789")) << got;
    expectReport();
  }
  {
    SCOPED_TRACE("no body byte");
    FakeTarget cut(answerWith(head));
    ASSERT_TRUE(cut.listening()) << cut.error();
    // Registers the key of the first block again. That block's target is gone, so the key has to
    // lead to the new one's port.
    registerModule("cut", cut.port());

    HttpConnection client(port(), "127.0.0.1", 5s);
    ASSERT_TRUE(client.send(buildRequest("GET", "/cut/file", gateway().hostPort())));
    auto response = client.read();
    ASSERT_TRUE(response) << client.error() << client.pending();
    EXPECT_EQ(response->status, 500);
    // The head of the failed answer announced 100000 bytes. If that length stayed on the 500, the
    // client would wait for a body that never comes.
    EXPECT_EQ(response->header("Content-Length"), "0");
    EXPECT_EQ(response->body, "");
    expectReport();
  }
  EXPECT_EQ(statusOf(request("GET", "/api/next")), 200);
}

TEST_F(ForwardingTest, ClientLeavingDuringThePausesStopsTheAttempts) {
  registerModule("gone", pickFreePort());
  {
    HttpConnection client(port());
    ASSERT_TRUE(client.send(buildRequest("GET", "/gone/x", gateway().hostPort())));
    // Well inside the first pause; the assertions below hold for any moment before the
    // third attempt.
    std::this_thread::sleep_for(100ms);
  }
  auto log = gateway().waitForLog("context canceled");
  ASSERT_TRUE(log) << gateway().logText();
  EXPECT_TRUE(findLine(*log, {"error: RoundTrip", "context canceled"})) << *log;
  // The client leaves after about 100 ms, while the first pause lasts until about 500 ms, so
  // usually one refused attempt is logged. The bound allows a second one on a slow machine and
  // excludes the full series of three.
  EXPECT_LT(findLines(*log, {"error: SyscallError"}).size(), 3u) << *log;
}

TEST_F(ForwardingTest, HttpsBackendIsTrustedThroughTheConfiguredAuthority) {
  struct Case {
    std::string identity;
    int status;
  };
  const std::vector<Case> cases = {{"server", 200}, {"untrusted", 502}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    FakeTarget secure(answerWith(httpAnswer(200)),
                      TlsIdentity{kTlsData + c.identity + ".pem", kTlsData + c.identity + "-key.pem"});
    ASSERT_TRUE(secure.listening()) << secure.error();
    // The back end is given by name because the certificate is checked against the host name that
    // was dialled.
    auto via = startGateway("localhost:" + std::to_string(secure.port()), "https",
                            {"SSL_CERT_FILE=" + kTlsData + "ca.pem"});
    ASSERT_TRUE(via);
    auto response = get(*via, "/api/secure");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    const std::string log = via->logText();
    EXPECT_EQ(findLines(log, {"proxying request to https://localhost:"}).size(), 1u) << log;
    // Holds for the refused certificate too: a failed check is not retried, unlike a refused or
    // reset connection.
    EXPECT_EQ(secure.connections(), 1u);
    if (c.status == 200) {
      ASSERT_EQ(secure.requests().size(), 1u);
      EXPECT_EQ(secure.requests()[0].requestLine, "GET /api/secure HTTP/1.1");
    } else {
      EXPECT_TRUE(findLine(log, {"error: RoundTrip", "certificate"})) << log;
      // The connection was made, but the handshake failed before any HTTP was sent over it.
      EXPECT_TRUE(secure.requests().empty());
    }
    expectHealthyAndStop(*via);
  }
}

// A shell command whose output is read line by line as it comes.
struct Command {
  // The command goes through the shell, so redirections such as 2>&1 work. When popen fails the
  // pipe is null, which the other methods allow for.
  explicit Command(const std::string& command) : pipe(::popen(command.c_str(), "r")) {}
  // Reaps the child even when a failed assertion leaves the test early. After an explicit finish()
  // it does nothing more.
  ~Command() { finish(); }
  // Returns the line with its line feed, or nothing at the end of the output. A line of 4096
  // characters or more comes in several parts.
  std::optional<std::string> line() {
    char buffer[4096];
    if (pipe == nullptr || std::fgets(buffer, sizeof buffer, pipe) == nullptr) return std::nullopt;
    return std::string(buffer);
  }
  // Waits for the command to exit and returns its wait status, which is 0 for a normal exit with
  // code 0. Clearing the pipe keeps the destructor from closing it twice; a further call returns
  // -1.
  int finish() {
    int status = pipe == nullptr ? -1 : ::pclose(pipe);
    pipe = nullptr;
    return status;
  }
  FILE* pipe;
};

// A failing command is reported but does not end the test, and the output it did produce is still
// returned.
std::string run(const std::string& command) {
  CommandOutput c = runCommand(command);
  EXPECT_EQ(c.exitStatus, 0) << command;
  return c.output;
}

TEST_F(ForwardingTest, CurlGetsPostsAndStreamsThroughAModule) {
  Signal headSeen;
  Signal firstSeen;
  FakeTarget module([&](const ReceivedRequest& request, TargetConnection& connection) {
    // The path has already lost the module's key: the client asks for /m/events. Other paths are
    // answered by whether a body came, 201 for the POST and 200 for the GET.
    if (request.target() != "/events") {
      connection.send(httpAnswer(request.body.empty() ? 200 : 201));
      return;
    }
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    headSeen.wait();
    connection.send("data: 1\n\n");
    firstSeen.wait();
    connection.send("data: 2\n\n");
  });
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());
  // The answers to these two requests have no body, so the status code written by -w is the entire
  // output.
  const std::string curl = "curl -sS --max-time 20 -w '%{http_code}' ";
  const std::string base = "http://" + gateway().hostPort() + "/m";

  EXPECT_EQ(run(curl + base + "/hello"), "200");
  EXPECT_EQ(run(curl + "-d 'name=value' " + base + "/submit"), "201");
  auto received = module.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].requestLine, "GET /hello HTTP/1.1");
  EXPECT_EQ(received[1].requestLine, "POST /submit HTTP/1.1");
  EXPECT_EQ(received[1].body, "name=value");
  EXPECT_EQ(received[1].header("Content-Type"), "application/x-www-form-urlencoded");

  // curl prints the head as it arrives only in its trace ("< " lines on stderr), so that
  // each step can wait for the one before; the body lines are the ones without a mark.
  Command stream("curl -sS --max-time 20 -N -v " + base + "/events 2>&1");
  // curl marks received headers with "<", sent ones with ">", its own remarks with "*" and data
  // transfers with braces. An event's text begins with none of these.
  auto isTrace = [](const std::string& line) {
    return line.starts_with("< ") || line.starts_with("> ") || line.starts_with("* ") ||
           line.starts_with("{ ") || line.starts_with("} ");
  };
  std::vector<std::string> head;
  // Stops at the empty line that closes the head. Reading on would block, because the target sends
  // the first event once headSeen is given. The end of curl's output stops it too, should the
  // request fail.
  while (auto line = stream.line()) {
    if (line->starts_with("< ")) head.push_back(line->substr(2));
    if (*line == "< \r\n") break;
  }
  headSeen.notify();
  std::optional<std::string> first;
  // Skips trace lines up to the first line of the body. If the output ends before that, `first` is
  // left empty and its comparison below fails.
  while ((first = stream.line()) && isTrace(*first)) {
  }
  firstSeen.notify();
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head.front(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(head.back(), "\r\n");
  EXPECT_EQ(first, "data: 1\n");
  std::string rest;
  while (auto line = stream.line()) {
    if (!isTrace(*line)) rest += *line;
  }
  // Begins with the empty line that ends the first event, since just "data: 1" was read before.
  EXPECT_EQ(rest, "\ndata: 2\n\n");
  EXPECT_EQ(stream.finish(), 0);
}

// The target's head and the start of its body often come in one read.
TEST_F(ForwardingTest, AnswerBodyThatComesWithTheHeadReachesTheClient) {
  const std::string text(4000, 'z');
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
  };
  // The bodies end in different ways: by a length, by the last chunk or by the close of the
  // connection. In the gzip case the client has not asked for the encoding, so it must get the
  // 4000 plain characters.
  const std::vector<Case> cases = {
      {"with a length", httpAnswer(200, {}, "hello"), 200, "hello"},
      {"error status", httpAnswer(503, {}, "busy"), 503, "busy"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody({"hel", "lo"}), 200,
       "hello"},
      {"until the end of the connection", "HTTP/1.1 200 OK\r\n\r\nhello", 200, "hello"},
      {"gzip decoded", httpAnswer(200, {"Content-Encoding: gzip"}, gzipped(text)), 200, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setScript(answerWith(c.answer));
    auto response = request("GET", "/api/body");
    if (!response) continue;  // already reported; the other cases still run
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
}

}  // namespace
}  // namespace gateway_it
