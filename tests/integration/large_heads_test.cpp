// Heads near the 1 MiB limit, made of as many "Connection" tokens and as many fields as
// fit: work done once per token for every field (a removal that looks through all fields
// for each name "Connection" lists) would take over 20 s of CPU for one of them. Each is
// answered within a deadline far below that, on the way to a module, to the back end, as
// a WebSocket handshake and as a target's answer, and what passes through is right.
#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"
#include "support/ws_peer.hpp"

namespace gateway_it {
namespace {

// Tokens and fields of one letter each, the costliest mix that fits in a head: twice as
// many tokens (2 bytes each) as fields (4 bytes each). The tokens name none of the fields.
constexpr std::size_t kTokens = 260'000;
constexpr std::size_t kFields = 130'000;
// Generous for a sanitized build on a loaded machine, and far below the time that work
// proportional to tokens x fields takes.
constexpr auto kHeadDeadline = 10s;

// The names of the fields that stand for all of them in the checks, as the gateway writes
// them: the many "a" fields, and a few between them of which "Connection" names one.
bool standsForTheHead(const std::string& name) {
  return name == "A" || name == "Keep-Me" || name == "X-Trace";
}

struct HostileHead {
  // "Name: value" lines, in the order they are sent.
  std::vector<std::string> lines;
  // The fields that stand for all (standsForTheHead), in order: as sent, and as left once
  // the fields that "Connection" names have gone.
  HeaderList sent;
  HeaderList kept;
};

HostileHead hostileHead() {
  HostileHead head;
  // A field holds at most 64 KiB: the tokens are spread over several lines. One of them
  // names "X-Trace", in other letter case.
  std::string tokens = "keep-alive, X-TRACE";
  for (std::size_t i = 0; i < kTokens; ++i) {
    if (tokens.size() >= 60'000) {
      head.lines.push_back("Connection: " + tokens);
      tokens = "b";
    } else {
      tokens.append(",b");
    }
  }
  head.lines.push_back("Connection: " + tokens);
  auto add = [&](const std::string& name, const std::string& value, bool named) {
    head.lines.push_back(name + ": " + value);
    head.sent.emplace_back(name, value);
    if (!named) head.kept.emplace_back(name, value);
  };
  add("Keep-Me", "first", false);
  for (std::size_t i = 0; i < kFields; ++i) {
    if (i == kFields / 2) {
      add("X-Trace", "named", true);
      add("Keep-Me", "middle", false);
    }
    head.lines.push_back("a:");
    head.sent.emplace_back("A", "");
    head.kept.emplace_back("A", "");
  }
  add("Keep-Me", "last", false);
  return head;
}

HeaderList fieldsStandingForTheHead(const HeaderList& fields) {
  HeaderList out;
  std::copy_if(fields.begin(), fields.end(), std::back_inserter(out),
               [](const auto& field) { return standsForTheHead(field.first); });
  return out;
}

// The order in which a request's fields reach its target: the server keeps the fields of
// one name together, where the first of them stood, and the values of each name in order.
// (An answer's fields keep the order they came in.)
HeaderList groupedByName(const HeaderList& fields) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, value] : fields) {
    auto& of = values[name];
    if (of.empty()) names.push_back(name);
    of.push_back(value);
  }
  HeaderList out;
  for (const auto& name : names) {
    for (const auto& value : values[name]) out.emplace_back(name, value);
  }
  return out;
}

// Compares lists of a hundred thousand fields, telling only where they first differ.
::testing::AssertionResult sameFields(const HeaderList& got, const HeaderList& want) {
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return ::testing::AssertionSuccess();
  auto show = [](const HeaderList& list, HeaderList::const_iterator at) {
    return at == list.end() ? std::string("(the end)") : at->first + ": " + at->second;
  };
  return ::testing::AssertionFailure()
         << got.size() << " fields instead of " << want.size() << "; the first difference, at "
         << (g - got.begin()) << ", is " << show(got, g) << " instead of " << show(want, w);
}

struct Route {
  const char* name;
  const char* path;
  bool toBackend;
};

void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class LargeHeadTest : public BackendGatewayTest {};
class LargeRequestHeadTest : public LargeHeadTest, public ::testing::WithParamInterface<Route> {};

TEST_P(LargeRequestHeadTest, ReachesItsTargetWithoutTheFieldsItsConnectionNames) {
  FakeTarget module(answerWith(httpAnswer(200, {}, "ok")));
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());
  setScript(answerWith(httpAnswer(200, {}, "ok")));
  const HostileHead head = hostileHead();

  HttpConnection client(port(), "127.0.0.1", kHeadDeadline);
  ASSERT_TRUE(client.send(buildRequest("GET", GetParam().path, gateway().hostPort(), head.lines)))
      << client.error();
  auto answer = client.read();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");

  FakeTarget& target = GetParam().toBackend ? backend() : module;
  ASSERT_TRUE(target.waitForRequests(1, kHeadDeadline));
  const ReceivedRequest received = target.requests()[0];
  EXPECT_TRUE(sameFields(fieldsStandingForTheHead(received.headers), groupedByName(head.kept)));
  // Only the gateway's own.
  EXPECT_EQ(received.headerValues("Connection"), std::vector<std::string>{"close"});
}

INSTANTIATE_TEST_SUITE_P(Routes, LargeRequestHeadTest,
                         ::testing::Values(Route{"Module", "/m/x", false}, Route{"Backend", "/api/x", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LargeHeadTest, AnswerReachesTheClientWithoutTheFieldsItsConnectionNames) {
  HostileHead head = hostileHead();
  // An identical length repeated among them still reaches the client once.
  head.lines.insert(head.lines.begin() + static_cast<std::ptrdiff_t>(head.lines.size() / 2),
                    "Content-Length: 2");
  head.lines.insert(head.lines.begin(), "Content-Length: 2");
  FakeTarget module(answerWith(httpAnswer(200, head.lines, "ok")));
  ASSERT_TRUE(module.listening()) << module.error();
  registerModule("m", module.port());

  HttpConnection client(port(), "127.0.0.1", kHeadDeadline);
  ASSERT_TRUE(client.send(buildRequest("GET", "/m/x", gateway().hostPort()))) << client.error();
  auto answer = client.read();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  EXPECT_TRUE(sameFields(fieldsStandingForTheHead(answer->headers), head.kept));
  EXPECT_EQ(answer->headerValues("Content-Length"), std::vector<std::string>{"2"});
  EXPECT_TRUE(answer->headerValues("Connection").empty());
}

TEST_F(LargeHeadTest, WebSocketHandshakeIsBridgedWithItsFields) {
  WsTarget target;
  ASSERT_TRUE(target.listening()) << target.error();
  registerModule("m", target.port());
  const HostileHead head = hostileHead();

  WsOpening opened = openWebSocket(port(), "/m/ws", head.lines);
  ASSERT_TRUE(opened.socket) << opened.error;
  std::unique_ptr<WsSocket> service = target.nextSession(kHeadDeadline);
  ASSERT_TRUE(service) << "the gateway did not dial the target in time";
  // A handshake passes on every field but the handshake's own, those "Connection" names
  // among them.
  EXPECT_TRUE(sameFields(fieldsStandingForTheHead(target.handshakes()[0].headers), groupedByName(head.sent)));
  ASSERT_TRUE(opened.socket->send(kWsText, "hi"));
  auto frame = service->readFrame();
  ASSERT_TRUE(frame) << service->error();
  EXPECT_EQ(frame->payload, "hi");
}

}  // namespace
}  // namespace gateway_it
