/*
 * Checks how a request is prepared for its target and sent there: queries cleaned, hop-by-hop
 * headers dropped, the target address put in, and failed attempts repeated. The header, query and
 * rewrite tests call plain functions on hand-built requests and compare the result. Coroutines are
 * spawned on a local io_context, and run() must return before the future is read. In the retry
 * tests a scripted inner transport plays back failures and notes the body of every call, while a
 * recording logger collects the log lines that are compared afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/reverse_proxy.hpp"
#include "proxy/http_proxy.hpp"
#include "proxy/http_transport.hpp"
#include "test_support.hpp"

namespace gateway::proxy {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;

TEST(CleanQueryTest, RebuildsOnlyQueriesWithSemicolonsOrBadEscapes) {
  // A query without faults comes back byte for byte: z=1&a=2 stays unsorted and %41 stays escaped.
  // One faulty pair causes a rebuild that drops such pairs and sorts the rest by key. For
  // b=2&a=1&a=0;&x=% the pairs a=0; and x=% go, and a=1&b=2 remains.
  const std::pair<const char*, const char*> cases[] = {
      {"z=1&a=2&b=%zz", "a=2&z=1"}, {"q=a+b&x=1;y=2", "q=a+b"},      {"z=1&a=2", "z=1&a=2"},
      {"a=%41&b", "a=%41&b"},       {"b=2&a=1&a=0;&x=%", "a=1&b=2"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::cleanQuery(in), want) << in;
}

TEST(HopByHopTest, RemovesStandardAndConnectionNamedHeaders) {
  http::Headers h;
  // X-Trace is no standard hop-by-hop name; it has to go because this list names it.
  h.add("Connection", "keep-alive, X-Trace");
  h.add("Keep-Alive", "timeout=5");
  h.add("X-Trace", "1");
  h.add("Proxy-Authorization", "Basic x");
  h.add("Te", "deflate, trailers");
  h.add("Upgrade", "h2c");
  h.add("X-Keep", "yes");
  http::removeHopByHopHeaders(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "X-Keep");
}

// Names are compared without regard to case, and a whole token must match. Dropped and kept fields
// alternate, so a removal that disturbs the order of the survivors shows up in the X-Kept values.
TEST(HopByHopTest, ManyNamedFieldsGoInAnyCaseAndTheRestKeepTheirOrder) {
  // A thousand tokens over two Connection fields, trimmed, some empty or repeated, in
  // other letter case than the fields they name.
  std::string tokens = " \tX-GONE-0 ,, x-gone-0";
  // Starts at 1 because the opening text already names number 0 twice, once with a blank and a tab
  // before it.
  for (int i = 1; i < 1000; ++i) tokens += ",x-gOnE-" + std::to_string(i);
  http::Headers h;
  h.add("Connection", tokens);
  h.add("X-Kept", "first");
  h.add("Connection", "\tclose ");
  // Mirrors the X-Kept values in the order they are added. The views compared below point into
  // these strings, so the vector must outlive the comparison.
  std::vector<std::string> kept = {"first"};
  for (int i = 0; i < 1000; ++i) {
    h.add("X-Gone-" + std::to_string(i), "named");
    h.add("X-Kept", std::to_string(i));
    kept.push_back(std::to_string(i));
  }
  // Names that a token begins, or that begin a token, are not named by it.
  h.add("X-Gone", "prefix");
  h.add("X-Gone-1000", "longer");
  // Named by the second Connection field, whose token is "close" once the tab and the blank are
  // trimmed.
  h.add("Close", "named");
  h.add("Keep-Alive", "timeout=5");
  http::removeHopByHopHeaders(h);
  EXPECT_EQ(h.values("X-Kept"), std::vector<std::string_view>(kept.begin(), kept.end()));
  EXPECT_EQ(h.values("X-Gone"), std::vector<std::string_view>{"prefix"});
  EXPECT_EQ(h.values("X-Gone-1000"), std::vector<std::string_view>{"longer"});
  // The 1001 X-Kept fields plus X-Gone and X-Gone-1000 make 1003, so both Connection fields,
  // Keep-Alive and Close are gone too.
  EXPECT_EQ(h.size(), kept.size() + 2);
}

// An Upgrade header counts for nothing until Connection lists the upgrade token, which may stand
// among others and in another letter case.
TEST(UpgradeTypeTest, NeedsTheConnectionToken) {
  http::Headers h;
  h.add("Upgrade", "websocket");
  EXPECT_EQ(http::upgradeType(h), "");
  h.add("Connection", "keep-alive, Upgrade");
  EXPECT_EQ(http::upgradeType(h), "websocket");
}

// The type is compared without regard to case and ends at the semicolon; an empty value is no
// event stream.
TEST(EventStreamTest, MediaTypeWithoutParameters) {
  EXPECT_TRUE(http::isEventStream("text/event-stream"));
  EXPECT_TRUE(http::isEventStream("Text/Event-Stream; charset=utf-8"));
  EXPECT_FALSE(http::isEventStream("text/plain"));
  EXPECT_FALSE(http::isEventStream(""));
}

using unit_support::RecordingLogger;

TEST(RequestBodyTest, ARequestMadeWithoutOneHasAnEmptyBody) {
  http::Request request;
  ASSERT_NE(request.body, nullptr);
  asio::io_context io;
  std::string read;
  auto future = asio::co_spawn(io, http::readAll(*request.body, read), asio::use_future);
  // Runs the coroutine to its end on this thread, so get() finds the result ready. Without this
  // call it would wait forever.
  io.run();
  EXPECT_FALSE(future.get());
  EXPECT_EQ(read, "");
}

TEST(RpaRewriteTest, PathsQueriesAndHost) {
  // An empty rawPath stands for "same as path". wantUri shows the rules: a trailing slash is cut
  // except from a bare "/", a base path is joined with a single slash, and the target's own query
  // comes before the request's, as in k=1&a=2. The %2F spelling survives in /api/a%2Fb but not
  // when a trailing slash had to be cut.
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* query;
    const char* wantUri;
  };
  const Case cases[] = {
      {"http://h:1", "/api/users/", "/api/users/", "a=1", "/api/users?a=1"},
      {"http://127.0.0.1:5000", "/x/y", "", "", "/x/y"},
      {"http://127.0.0.1:5000", "/", "", "", "/"},
      {"http://h:1/base", "/api/x", "/api/x", "", "/base/api/x"},
      {"http://h:1/base/", "/api/x", "/api/x", "", "/base/api/x"},
      {"http://h:1?k=1", "/api/x", "/api/x", "a=2", "/api/x?k=1&a=2"},
      {"http://h:1", "/api/a/b", "/api/a%2Fb", "", "/api/a%2Fb"},
      {"http://h:1", "/api/a/b/", "/api/a%2Fb/", "", "/api/a/b"},
      {"http://h:1", "/api//", "/api//", "", "/api"},
  };
  for (const auto& c : cases) {
    http::Request in;
    in.method = "GET";
    in.path = c.path;
    in.rawPath = *c.rawPath ? c.rawPath : c.path;
    in.rawQuery = c.query;
    in.host = "gateway:8003";
    // The target reaches rpaRewrite through the request's values under this key, not as an
    // argument.
    in.values.emplace(std::string(kTargetUrlKey), c.target);
    auto out = http::makeOutboundRequest(in);
    RecordingLogger logger;
    rpaRewrite(logger, in, out);
    EXPECT_EQ(out.url.requestUri(), c.wantUri) << c.target << " " << c.path;
    auto target = platform::url::parse(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(out.host, target->host) << c.target;
    EXPECT_EQ(out.url.scheme, "http");
    EXPECT_TRUE(logger.records.empty());
  }
}

TEST(RpaRewriteTest, UnparsableTargetLeavesNoSchemeOrHostAndWritesOneRecord) {
  http::Request in;
  in.path = "/api/x";
  // The port abc is not a number, so parsing fails. The caller can tell from the empty scheme and
  // host that there is nowhere to send the request.
  in.values.emplace(std::string(kTargetUrlKey), "http://h:abc");
  auto out = http::makeOutboundRequest(in);
  RecordingLogger logger;
  rpaRewrite(logger, in, out);
  EXPECT_TRUE(out.url.scheme.empty());
  EXPECT_TRUE(out.url.host.empty());
  ASSERT_EQ(logger.records.size(), 1u);
  EXPECT_EQ(logger.records[0],
            "E rpaRewrite error: 代理地址设置错误 parse \"http://h:abc\": invalid port or host");
}

// The draw is padded to three digits, so 7 becomes 007 and the id keeps a fixed width: 13 digits
// of milliseconds and 3 of the draw.
TEST(RequestIdTest, MillisecondsThenThreeDigitDraw) {
  EXPECT_EQ(makeRequestId(1736123456789, 42), "1736123456789042");
  EXPECT_EQ(makeRequestId(1736123456789, 7), "1736123456789007");
  // The draw varies from call to call, so just its range is checked; 1000 would already widen the
  // id.
  for (int i = 0; i < 100; ++i) {
    int d = drawRequestIdSuffix();
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 999);
  }
}

// A transport that fails as told, then answers.
class ScriptedTransport final : public http::RoundTripper {
 public:
  // One entry for each expected call, in order: a failure is returned as it is, and nullopt means
  // answer with status 200.
  std::vector<std::optional<platform::net::Failure>> script;
  std::vector<std::string> bodies;
  int calls = 0;

  asio::awaitable<http::RoundTripResult> RoundTrip(http::OutboundRequest& request) override {
    std::string body;
    // Reads the body to its end as a real send would, so a retry that was handed a used-up reader
    // would be recorded with less than the full text.
    if (request.body) co_await http::readAll(*request.body, body);
    bodies.push_back(body);
    // Copies the step before moving on. at() throws when there are more calls than entries, so a
    // surplus attempt cannot pass as an answer.
    auto step = script.at(static_cast<std::size_t>(calls++));
    if (step) co_return std::move(*step);
    http::ClientResponse response;
    response.status = 200;
    // Of these five headers the transport under test must strip the first three and let the last
    // two through.
    response.headers.add("Access-Control-Allow-Origin", "x");
    response.headers.add("Access-Control-Allow-Credentials", "x");
    response.headers.add("Access-Control-Expose-Headers", "x");
    response.headers.add("Access-Control-Allow-Methods", "GET");
    response.headers.add("Vary", "Origin");
    co_return std::move(response);
  }
};

// A failure of the operating system's connect call, the kind that the transport tries again.
platform::net::Failure refused() {
  return platform::net::syscallFailure("dial tcp 127.0.0.1:9", "connect",
                                       boost::asio::error::connection_refused);
}

// Runs one round trip to its end, pauses between attempts included. The coroutine keeps references
// to the transport and the request, which stay valid because this call blocks until it is done.
http::RoundTripResult run(SimpleRpaHttpProxyTransport& transport, http::OutboundRequest& request) {
  asio::io_context io;
  auto future = asio::co_spawn(io, transport.RoundTrip(request), asio::use_future);
  io.run();
  return future.get();
}

// A POST whose body the test owns and lends to the request.
struct Post {
  explicit Post(std::string text) : body(std::make_shared<const std::string>(std::move(text))) {
    request.method = "POST";
    request.url = *platform::url::parse("http://127.0.0.1:9/x");
    request.body = &body;
    // Stays 5 whatever the text is, so the -1 and the 0 that the tests expect afterwards can only
    // have been written by the transport.
    request.contentLength = 5;
  }
  // The request points at this object's own body, so a copy would point into the object it was
  // copied from.
  Post(const Post&) = delete;
  Post& operator=(const Post&) = delete;

  // Declared before the request so that it is destroyed after the request that points at it.
  http::BufferBody body;
  http::OutboundRequest request;
};

TEST(RetryingTransportTest, RetriesOperatingSystemFailuresWithTheWholeBody) {
  auto inner = std::make_shared<ScriptedTransport>();
  inner->script = {refused(), refused(), std::nullopt};
  auto logger = std::make_shared<RecordingLogger>();
  // The 3 counts attempts in total, not repeats after the first; the duration is the pause that
  // follows a failure.
  SimpleRpaHttpProxyTransport transport(inner, logger, 3, std::chrono::milliseconds(50));
  Post post("hello");
  auto& request = post.request;
  auto result = run(transport, request);
  ASSERT_TRUE(result);
  EXPECT_EQ(inner->bodies, (std::vector<std::string>{"hello", "hello", "hello"}));
  EXPECT_EQ(request.contentLength, -1);
  EXPECT_EQ(request.body, nullptr) << "left pointing at an attempt's reader, gone with it";
  // Only the gateway's own cross-origin stage may set these three.
  const auto& h = result->headers;
  EXPECT_FALSE(h.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(h.has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(h.has("Access-Control-Expose-Headers"));
  EXPECT_TRUE(h.has("Access-Control-Allow-Methods"));
  EXPECT_TRUE(h.has("Vary"));

  // Three attempts write one proxying line each and the two failures one error line each, which
  // makes five.
  ASSERT_EQ(logger->records.size(), 5u);
  // "I [req:" is 7 characters long, so the id starts at index 7 and ends before the bracket. The
  // lines below are built from this one id, which proves that the attempts share it.
  std::string id = logger->records[0].substr(7, logger->records[0].find(']') - 7);
  EXPECT_EQ(id.size(), 16u);
  const std::string syscall =
      "E [req:" + id +
      "]error: SyscallError connect: connection refused -- dial tcp 127.0.0.1:9: connect: "
      "connection refused -- dial tcp 127.0.0.1:9: connect: connection refused";
  const std::string proxying = "I [req:" + id + "]http: proxying request to http://127.0.0.1:9/x";
  EXPECT_EQ(logger->records, (std::vector<std::string>{proxying, syscall, proxying, syscall, proxying}));
}

TEST(RetryingTransportTest, OtherFailuresEndAtOnceAndThreeSyscallFailuresGiveUp) {
  {
    auto inner = std::make_shared<ScriptedTransport>();
    // A failed name lookup is not an operating system failure, so it ends the round trip after one
    // call, with one proxying line and one error line.
    inner->script = {
        platform::net::Failure(platform::net::Error::noSuchHost, "dial tcp: lookup nosuch.invalid")};
    auto logger = std::make_shared<RecordingLogger>();
    SimpleRpaHttpProxyTransport transport(inner, logger, 3, std::chrono::milliseconds(50));
    Post post("");
    auto& request = post.request;
    auto result = run(transport, request);
    ASSERT_FALSE(result);
    EXPECT_EQ(inner->calls, 1);
    // An empty body ends with length 0, where a body with text ends with -1.
    EXPECT_EQ(request.contentLength, 0);
    ASSERT_EQ(logger->records.size(), 2u);
    EXPECT_NE(logger->records[1].find("]error: RoundTrip dial tcp: lookup nosuch.invalid: no such host"),
              std::string::npos);
  }
  {
    auto inner = std::make_shared<ScriptedTransport>();
    inner->script = {refused(), refused(), refused()};
    auto logger = std::make_shared<RecordingLogger>();
    SimpleRpaHttpProxyTransport transport(inner, logger, 3, std::chrono::milliseconds(100));
    Post post("x");
    auto& request = post.request;
    auto start = std::chrono::steady_clock::now();
    auto result = run(transport, request);
    // Three failures with 100 ms each give at least 300 ms. No upper limit is checked, because a
    // busy machine may wake up late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300))
        << "a pause after each failure, the last included";
    ASSERT_FALSE(result);
    // After the last attempt the caller gets the failure itself, still marked as coming from the
    // operating system.
    EXPECT_TRUE(result.error().osLevel());
    EXPECT_EQ(inner->calls, 3);
    EXPECT_EQ(logger->records.size(), 6u);
  }
}

}  // namespace
}  // namespace gateway::proxy
