// WebSocket sessions through the gateway as the client and the target each see them on
// the wire: the handshakes on both sides, messages relayed whole in both directions,
// control frames answered by the gateway itself, how either side's close or a broken
// frame ends the session, how targets that cannot be reached are dialled, and that no
// session leaves a descriptor behind in the gateway.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/descriptors.hpp"
#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"
#include "support/ws_peer.hpp"

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

// How often and how far apart the gateway dials a target that cannot be reached.
constexpr int kDialAttempts = 3;
constexpr auto kRetryPause = 500ms;

// The UTF-8 bytes of "fs同步": client messages holding them are dropped.
const std::string kDroppedMarker = "fs\xE5\x90\x8C\xE6\xAD\xA5";

const std::vector<std::string> kCrossOriginNames = {
    "Access-Control-Allow-Credentials", "Access-Control-Allow-Origin", "Access-Control-Allow-Private-Network",
    "Access-Control-Expose-Headers"};
const std::vector<std::string> kSameOriginNames = {"Access-Control-Allow-Private-Network"};

// The frames that carry `payload` as a message of `opcode`: one frame per entry of
// `pieces`, each that many bytes; one frame when `pieces` is empty.
void sendMessage(WsSocket& from, int opcode, const std::string& payload,
                 const std::vector<std::size_t>& pieces) {
  if (pieces.empty()) {
    ASSERT_TRUE(from.send(opcode, payload)) << from.error();
    return;
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    ASSERT_TRUE(from.send(i == 0 ? opcode : kWsContinuation, payload.substr(offset, pieces[i]), last))
        << from.error();
    offset += pieces[i];
  }
}

// Reads the frames of one message and checks them against `payload` cut into `pieces`.
void expectMessage(WsSocket& at, int opcode, const std::string& payload,
                   const std::vector<std::size_t>& pieces, bool masked) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    auto frame = at.readFrame();
    ASSERT_TRUE(frame) << at.error();
    EXPECT_EQ(frame->opcode, i == 0 ? opcode : kWsContinuation);
    EXPECT_EQ(frame->fin, i + 1 == pieces.size());
    EXPECT_EQ(frame->rsv, 0);
    EXPECT_EQ(frame->masked, masked);
    const std::string expected = payload.substr(offset, pieces[i]);
    EXPECT_TRUE(frame->payload == expected)
        << frame->payload.size() << " bytes, expected " << expected.size();
    offset += pieces[i];
  }
}

// A data frame carrying `text`, as the next frame at `at`.
void expectText(WsSocket& at, const std::string& text, bool masked) {
  auto frame = at.readFrame();
  ASSERT_TRUE(frame) << at.error();
  EXPECT_EQ(frame->opcode, kWsText);
  EXPECT_TRUE(frame->fin);
  EXPECT_EQ(frame->masked, masked);
  EXPECT_EQ(frame->payload, text);
}

// The gateway forwards the back-end keys and a module "m" to one WebSocket target; the
// back end has a session cookie stored from an earlier run. Every test ends by checking
// that the gateway holds no more descriptors than before it.
class WebSocketTest : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.listening()) << target_.error();
    GatewayTest::SetUp();
    if (HasFatalFailure()) return;
    registerModule("m", target_.port());
    const Descriptors d = descriptorsOf(gateway().process().pid());
    // Connections of the start-up probe and the registration may still be open here.
    idleDescriptors_ = d.total - d.connections;
  }

  void TearDown() override {
    if (idleDescriptors_ > 0) {
      const Descriptors d = waitForDescriptorsAtMost(gateway().process().pid(), idleDescriptors_);
      EXPECT_LE(d.total, idleDescriptors_) << "descriptors left open by the sessions:\n" << d.listing;
    }
    GatewayTest::TearDown();
  }

  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    const std::string remote = target_.hostPort();
    options.args = [remote](int port) { return backendArgs(port, remote); };
    options.prepare = [remote](const std::string& dir) {
      std::ofstream(dir + "/.cookie.json")
          << R"({")" << remote << R"(": {"lang": {"key_value": "lang=en", "cookie_key": "lang", )"
          << R"("domain": ")" << remote << R"(", "path": "/"}}})";
    };
    return options;
  }

  WsTarget& target() { return target_; }

  void registerModule(std::string_view module, int modulePort) {
    auto response = request("POST", "/quorvel/registry", {}, registration(module, modulePort));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
  }

  struct Session {
    std::unique_ptr<WsSocket> client;
    std::unique_ptr<WsSocket> service;
  };

  // A session on `path` to the target; either end is missing, and the test has failed,
  // when it did not open.
  Session openSession(std::string_view path, const std::vector<std::string>& headers = {}) {
    WsOpening opened = openWebSocket(port(), path, headers);
    EXPECT_TRUE(opened.socket) << opened.error << ", status " << statusOf(opened.answer);
    if (!opened.socket) return {};
    auto service = target_.nextSession();
    EXPECT_TRUE(service) << "the target saw no session";
    return {std::move(opened.socket), std::move(service)};
  }

 private:
  WsTarget target_;
  int idleDescriptors_ = 0;
};

TEST_F(WebSocketTest, MessagesCrossWholeAndUnchangedInBothDirections) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  std::string large(5000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);

  struct Case {
    std::string name;
    int opcode;
    std::string payload;
    // How both sides send it: frames of these sizes, or one frame when empty.
    std::vector<std::size_t> sent;
    // The frames the target receives (masked: the gateway is its client) ...
    std::vector<std::size_t> atTarget;
    // ... and those the client receives (unmasked), whatever the framing sent.
    std::vector<std::size_t> atClient;
  };
  const std::vector<Case> cases = {
      {"text", kWsText, "hello there", {}, {11}, {11}},
      {"binary", kWsBinary, allBytes, {}, {256}, {256}},
      {"text that is not UTF-8", kWsText, "ok \xff\xfe \xc0\x80 \xed\xa0\x80", {}, {12}, {12}},
      {"empty", kWsText, "", {}, {0}, {0}},
      {"fragmented", kWsText, "abcdef", {2, 0, 4}, {6}, {6}},
      // A client's frames carry 4096 bytes at most; a server sends one frame.
      {"large", kWsBinary, large, {}, {4096, 904}, {5000}},
      {"large in fragments", kWsBinary, large, {3000, 2000}, {4096, 904}, {5000}},
  };
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(sendMessage(*client, c.opcode, c.payload, c.sent));
    ASSERT_NO_FATAL_FAILURE(expectMessage(*service, c.opcode, c.payload, c.atTarget, true));
    ASSERT_NO_FATAL_FAILURE(sendMessage(*service, c.opcode, c.payload, c.sent));
    ASSERT_NO_FATAL_FAILURE(expectMessage(*client, c.opcode, c.payload, c.atClient, false));
  }

  auto handshakes = target().handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].requestLine, "GET /chat HTTP/1.1");
  // The back end's cookies are not for modules.
  EXPECT_FALSE(handshakes[0].header("Cookie"));

  auto log = waitForFile(gateway().logPath(), [](std::string_view text) {
    return text.find("copyToBackend recv: abcdef") != text.npos;
  });
  ASSERT_TRUE(log) << gateway().logText();
  EXPECT_NE(log->find("copyFromBackend recv: hello there"), std::string::npos) << *log;
  EXPECT_NE(log->find("copyToBackend recv: hello there"), std::string::npos) << *log;
}

TEST_F(WebSocketTest, FramesThatCameWithTheTargetsAnswerAreRelayed) {
  // Sent in one write with the 101, so that they reach the gateway in the read that ends
  // the handshake.
  WsTarget eager(std::nullopt, wsFrame(kWsText, "welcome") + wsFrame(kWsBinary, "second"));
  ASSERT_TRUE(eager.listening()) << eager.error();
  registerModule("eager", eager.port());

  WsOpening opened = openWebSocket(port(), "/eager/x");
  ASSERT_TRUE(opened.socket) << opened.error << ", status " << statusOf(opened.answer);
  ASSERT_NO_FATAL_FAILURE(expectText(*opened.socket, "welcome", false));
  ASSERT_NO_FATAL_FAILURE(expectMessage(*opened.socket, kWsBinary, "second", {6}, false));
  auto service = eager.nextSession();
  ASSERT_TRUE(service);
  ASSERT_TRUE(opened.socket->send(kWsText, "thanks"));
  ASSERT_NO_FATAL_FAILURE(expectText(*service, "thanks", true));
}

TEST_F(WebSocketTest, ClientMessagesWithTheSyncMarkerAreDropped) {
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);
  ASSERT_TRUE(client->send(kWsText, "secret-1 " + kDroppedMarker + " sync"));
  ASSERT_TRUE(client->send(kWsBinary, kDroppedMarker));
  ASSERT_TRUE(client->send(kWsText, "after the marked ones"));
  // Messages keep their order, so the next one the target gets shows what was dropped.
  ASSERT_NO_FATAL_FAILURE(expectText(*service, "after the marked ones", true));

  // Only the client's messages are looked at.
  const std::string fromTarget = "secret-2 " + kDroppedMarker;
  ASSERT_TRUE(service->send(kWsText, fromTarget));
  ASSERT_NO_FATAL_FAILURE(expectText(*client, fromTarget, false));

  auto log = waitForFile(gateway().logPath(), [](std::string_view text) {
    return text.find("copyToBackend recv: secret-2") != text.npos;
  });
  ASSERT_TRUE(log) << gateway().logText();
  EXPECT_NE(log->find("copyFromBackend recv: after the marked ones"), std::string::npos) << *log;
  EXPECT_EQ(log->find("secret-1"), std::string::npos) << *log;
  EXPECT_EQ(findLines(*log, {"copyFromBackend recv: "}).size(), 1u) << *log;
}

TEST_F(WebSocketTest, PingsAreAnsweredByTheGatewayAndNotRelayed) {
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);

  ASSERT_TRUE(client->send(kWsPing, "from client"));
  auto pong = client->readFrame();
  ASSERT_TRUE(pong) << client->error();
  EXPECT_EQ(pong->opcode, kWsPong);
  EXPECT_EQ(pong->payload, "from client");
  EXPECT_FALSE(pong->masked);
  // An unasked pong is dropped as well.
  ASSERT_TRUE(client->send(kWsPong, "unasked"));
  ASSERT_TRUE(client->send(kWsText, "client's next"));
  ASSERT_NO_FATAL_FAILURE(expectText(*service, "client's next", true));

  ASSERT_TRUE(service->send(kWsPing, "from target"));
  pong = service->readFrame();
  ASSERT_TRUE(pong) << service->error();
  EXPECT_EQ(pong->opcode, kWsPong);
  EXPECT_EQ(pong->payload, "from target");
  EXPECT_TRUE(pong->masked);
  ASSERT_TRUE(service->send(kWsPong, "unasked"));
  ASSERT_TRUE(service->send(kWsText, "target's next"));
  ASSERT_NO_FATAL_FAILURE(expectText(*client, "target's next", false));
}

TEST_F(WebSocketTest, ClientCloseIsAnsweredAndEndsTheTargetConnection) {
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);
  ASSERT_TRUE(client->send(kWsClose, wsClosePayload(1001, "bye")));

  auto answer = client->readFrame();
  ASSERT_TRUE(answer) << client->error();
  EXPECT_EQ(answer->opcode, kWsClose);
  EXPECT_EQ(answer->closeCode(), 1001);
  EXPECT_EQ(answer->closeReason(), "");
  EXPECT_TRUE(client->waitForPeerClose()) << client->error();
  // The target learns of the end only from its connection.
  EXPECT_TRUE(service->waitForPeerClose()) << service->error();
  EXPECT_TRUE(
      gateway().waitForLog("error: copyFromBackend ReadMessage: websocket: close 1001 (going away): bye"))
      << gateway().logText();
}

// The exchange that set a session up is logged when the session ends, not when the
// exchange's handler returned: its access line follows the session's own records.
TEST_F(WebSocketTest, TheSessionsAccessLineIsWrittenWhenItEnds) {
  auto [client, service] = openSession("/m/chat?room=1");
  ASSERT_TRUE(client && service);
  ASSERT_TRUE(client->send(kWsText, "before the end"));
  ASSERT_NO_FATAL_FAILURE(expectText(*service, "before the end", true));
  ASSERT_TRUE(client->send(kWsClose, wsClosePayload(1000, "")));
  auto answer = client->readFrame();
  ASSERT_TRUE(answer) << client->error();
  EXPECT_EQ(answer->opcode, kWsClose);
  EXPECT_TRUE(client->waitForPeerClose()) << client->error();

  auto log = waitForFile(gateway().logPath(),
                         [](std::string_view text) { return text.find("\"/m/chat?room=1\"") != text.npos; });
  ASSERT_TRUE(log) << gateway().logText();
  const std::size_t line = log->rfind('\n', log->find("\"/m/chat?room=1\"")) + 1;
  EXPECT_EQ(log->compare(line, 10, "[GATEWAY] "), 0) << *log;
  EXPECT_LT(log->find("copyFromBackend recv: before the end"), line) << *log;
  EXPECT_LT(log->find("ws: proxy error: error: End websocket: close 1000 (normal)"), line) << *log;
}

TEST_F(WebSocketTest, TargetCloseIsAnsweredAndEndsTheClientConnection) {
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);
  ASSERT_TRUE(service->send(kWsClose, wsClosePayload(1000, "done")));

  auto answer = service->readFrame();
  ASSERT_TRUE(answer) << service->error();
  EXPECT_EQ(answer->opcode, kWsClose);
  EXPECT_EQ(answer->closeCode(), 1000);
  EXPECT_EQ(answer->closeReason(), "");
  EXPECT_TRUE(answer->masked);
  EXPECT_TRUE(service->waitForPeerClose()) << service->error();
  EXPECT_TRUE(client->waitForPeerClose()) << client->error();
  EXPECT_TRUE(gateway().waitForLog("error: copyToBackend ReadMessage: websocket: close 1000"))
      << gateway().logText();
}

TEST_F(WebSocketTest, UnmaskedClientFrameEndsTheSessionWithAProtocolError) {
  auto [client, service] = openSession("/m/chat");
  ASSERT_TRUE(client && service);
  ASSERT_TRUE(client->sendRaw(wsFrame(kWsText, "not masked")));

  auto answer = client->readFrame();
  ASSERT_TRUE(answer) << client->error();
  EXPECT_EQ(answer->opcode, kWsClose);
  EXPECT_EQ(answer->closeCode(), 1002);
  EXPECT_EQ(answer->closeReason(), "bad MASK");
  EXPECT_TRUE(client->waitForPeerClose()) << client->error();
  EXPECT_TRUE(service->waitForPeerClose()) << service->error();
  EXPECT_TRUE(gateway().waitForLog("error: copyFromBackend ReadMessage: websocket: bad MASK"))
      << gateway().logText();
}

TEST_F(WebSocketTest, BackendHandshakeCarriesStoredCookiesButNotTheClientsHandshake) {
  const std::vector<std::string> sent = {"Origin: http://evil.example", "X-Trace: 7",
                                         "Sec-WebSocket-Protocol: chat",
                                         "Sec-WebSocket-Extensions: permessage-deflate"};
  WsOpening opened = openWebSocket(port(), "/api/ws?room=1", sent, kWsSampleKey);
  ASSERT_TRUE(opened.answer) << opened.error;
  // Only the handshake's own headers: no cookie domain, no cross-origin ones.
  const HeaderList expected = {{"Upgrade", "websocket"},
                               {"Connection", "Upgrade"},
                               {"Sec-WebSocket-Accept", std::string(kWsSampleAccept)}};
  EXPECT_EQ(opened.answer->status, 101);
  EXPECT_EQ(opened.answer->headers, expected);
  ASSERT_TRUE(opened.socket);
  auto service = target().nextSession();
  ASSERT_TRUE(service);

  auto handshakes = target().handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const ReceivedRequest& seen = handshakes[0];
  using Values = std::vector<std::string>;
  EXPECT_EQ(seen.requestLine, "GET /api/ws?room=1 HTTP/1.1");
  EXPECT_EQ(seen.headerValues("Cookie"), Values{"lang=en"});
  EXPECT_EQ(seen.headerValues("Origin"), Values{"http://evil.example"});
  EXPECT_EQ(seen.headerValues("X-Trace"), Values{"7"});
  EXPECT_EQ(seen.headerValues("Upgrade"), Values{"websocket"});
  EXPECT_EQ(seen.headerValues("Sec-WebSocket-Version"), Values{"13"});
  // The gateway's own key, and no trace of the client's.
  const auto keys = seen.headerValues("Sec-WebSocket-Key");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(keys[0], kWsSampleKey);
  EXPECT_EQ(seen.raw.find(kWsSampleKey), std::string::npos) << seen.raw;
  EXPECT_FALSE(seen.header("Sec-WebSocket-Protocol")) << seen.raw;
  EXPECT_FALSE(seen.header("Sec-WebSocket-Extensions")) << seen.raw;

  ASSERT_TRUE(opened.socket->send(kWsText, "to the back end"));
  ASSERT_NO_FATAL_FAILURE(expectText(*service, "to the back end", true));
  ASSERT_TRUE(service->send(kWsBinary, "back"));
  ASSERT_NO_FATAL_FAILURE(expectMessage(*opened.socket, kWsBinary, "back", {4}, false));
}

TEST_F(WebSocketTest, RefusedHandshakesAreAnsweredWithoutDialling) {
  const std::vector<std::string> notUpgrading = {"Upgrade: websocket", "Connection: keep-alive",
                                                 "Sec-WebSocket-Version: 13",
                                                 "Sec-WebSocket-Key: " + std::string(kWsSampleKey)};
  const std::vector<std::string> handshake = {"Upgrade: websocket", "Connection: Upgrade",
                                              "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Key: " + std::string(kWsSampleKey)};
  auto with = [](std::vector<std::string> headers, std::string extra) {
    headers.push_back(std::move(extra));
    return headers;
  };
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
    const std::vector<std::string>* accessControl;
  };
  const std::vector<Case> cases = {
      {"keep-alive", "/m/ws", notUpgrading, 400, "Bad Request\n", &kSameOriginNames},
      {"keep-alive from another origin", "/m/ws", with(notUpgrading, "Origin: http://evil.example"), 400,
       "Bad Request\n", &kCrossOriginNames},
      {"unknown key", "/nokey/ws", handshake, 404, "", &kSameOriginNames},
      {"unknown key from another origin", "/nokey/ws", with(handshake, "Origin: null"), 404, "",
       &kCrossOriginNames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = request("GET", c.target, c.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->accessControlHeaderNames(), *c.accessControl);
    EXPECT_EQ(response->header("Access-Control-Allow-Private-Network"), "true");
    if (c.status == 400) {
      EXPECT_EQ(response->headerValues("Sec-Websocket-Version"), std::vector<std::string>{"13"});
    }
  }
  EXPECT_TRUE(gateway().waitForLog(
      "ws: proxy error: error: Upgrade websocket: the client is not using the websocket protocol: "
      "'upgrade' token not found in 'Connection' header"))
      << gateway().logText();
  EXPECT_TRUE(target().handshakes().empty());
}

TEST_F(WebSocketTest, UnreachableModuleIsDialledThreeTimesAfterTheHandshake) {
  const int closedPort = pickFreePort();
  ASSERT_NE(closedPort, 0);
  registerModule("dead", closedPort);

  const auto sent = Clock::now();
  WsOpening opened = openWebSocket(port(), "/dead/x");
  ASSERT_TRUE(opened.answer) << opened.error;
  EXPECT_EQ(opened.answer->status, 101);
  ASSERT_TRUE(opened.socket);
  EXPECT_TRUE(opened.socket->waitForPeerClose()) << opened.socket->error();
  EXPECT_GE(Clock::now() - sent, kDialAttempts * kRetryPause);

  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort) + "/x";
  auto log = waitForFile(gateway().logPath(), [&](std::string_view text) {
    return findLine(text, {"ws: proxy error: error: Dial " + url}).has_value();
  });
  ASSERT_TRUE(log) << gateway().logText();
  const auto attempts = findLines(*log, {"error: SyscallError", "connection refused"});
  EXPECT_EQ(attempts.size(), static_cast<std::size_t>(kDialAttempts)) << *log;
  EXPECT_EQ(findLines(*log, {"error: SyscallError"}).size(), attempts.size()) << *log;
  const auto failures = findLines(*log, {"ws: proxy error: error: Dial"});
  ASSERT_EQ(failures.size(), 1u) << *log;
  EXPECT_NE(failures[0].find("connection refused"), std::string::npos) << failures[0];
}

TEST_F(WebSocketTest, TargetRefusingTheHandshakeIsDialledOnce) {
  WsTarget refusing(httpAnswer(404, {}, "no such socket"));
  ASSERT_TRUE(refusing.listening()) << refusing.error();
  registerModule("refusing", refusing.port());

  WsOpening opened = openWebSocket(port(), "/refusing/x");
  const auto answered = Clock::now();
  ASSERT_TRUE(opened.answer) << opened.error;
  EXPECT_EQ(opened.answer->status, 101);
  ASSERT_TRUE(opened.socket);
  EXPECT_TRUE(opened.socket->waitForPeerClose()) << opened.socket->error();
  // Sooner than a single pause before another attempt.
  EXPECT_LT(Clock::now() - answered, kRetryPause);
  EXPECT_EQ(refusing.handshakes().size(), 1u);

  const std::string url = "ws://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  const std::string failure = "error: Dial " + url + " error websocket: bad handshake";
  auto log = waitForFile(gateway().logPath(), [&](std::string_view text) {
    return findLine(text, {"ws: proxy error: " + failure}).has_value();
  });
  ASSERT_TRUE(log) << gateway().logText();
  // The attempt's own record and the session's.
  EXPECT_EQ(findLines(*log, {failure}).size(), 2u) << *log;
  EXPECT_TRUE(findLines(*log, {"error: SyscallError"}).empty()) << *log;
}

TEST_F(WebSocketTest, ThirdPartyClientCompletesASession) {
  // The target echoes each message whole, and notes the frames it came in.
  struct Echoed {
    int opcode;
    std::size_t size;
    int frames;
  };
  std::vector<Echoed> echoed;
  std::thread echo([&] {
    auto service = target().nextSession();
    if (!service) return;
    std::string message;
    int opcode = 0;
    int frames = 0;
    while (auto frame = service->readFrame()) {
      if (frame->opcode >= kWsClose) continue;
      if (frame->opcode != kWsContinuation) opcode = frame->opcode;
      message += frame->payload;
      ++frames;
      if (!frame->fin) continue;
      echoed.push_back({opcode, message.size(), frames});
      if (!service->send(opcode, message)) return;
      message.clear();
      frames = 0;
    }
  });

  const std::string script = R"(
import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        await ws.send("caf\u00e9")
        text = await ws.recv()
        data = bytes(range(256)) * 40
        await ws.send(data)
        back = await ws.recv()
        pong = await ws.ping(b"pp")
        await pong
        print(text == "caf\u00e9", len(back), back == data)
asyncio.run(asyncio.wait_for(main(), 20))
)";
  const std::string command = "timeout -k 5 30 /usr/bin/python3 -c '" + script +
                              "' ws://127.0.0.1:" + std::to_string(port()) + "/m/py 2>&1";
  const CommandOutput run = runCommand(command);
  echo.join();

  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.output, "True 10240 True\n");
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(echoed[0].opcode, kWsText);
  EXPECT_EQ(echoed[0].size, 5u);
  EXPECT_EQ(echoed[1].opcode, kWsBinary);
  EXPECT_EQ(echoed[1].size, 10240u);
  EXPECT_EQ(echoed[1].frames, 3);
  // The client's offer of compression goes no further than the gateway.
  auto handshakes = target().handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_FALSE(handshakes[0].header("Sec-WebSocket-Extensions")) << handshakes[0].raw;
}

}  // namespace
}  // namespace gateway_it
