// Both ends of WebSocket sessions through the gateway, on raw sockets, so that a test sees
// and sends frames exactly as they are on the wire: their boundaries, flags and masks,
// and frames no well-behaved peer would send.
//
//   WsTarget target;                                      // answers handshakes with 101
//   WsOpening opened = openWebSocket(gatewayPort, "/m/chat");
//   ASSERT_TRUE(opened.socket) << opened.error;           // the client's end
//   std::unique_ptr<WsSocket> service = target.nextSession();
//   opened.socket->send(kWsText, "hi");                   // masked: it is a client
//   std::optional<WsFrame> frame = service->readFrame();  // what the gateway relayed
//
// Every read and wait ends at a deadline, so a gateway that never sends makes a test
// fail, never hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_target.hpp"
#include "gateway_process.hpp"

namespace gateway_it {

// Frame types as they appear on the wire.
enum WsOpcode : int {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// The sample key of the protocol's description, and the accept value that answers it.
inline constexpr std::string_view kWsSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kWsSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct WsFrame {
  bool fin = false;
  // The three reserved bits, as the low bits of the number.
  int rsv = 0;
  int opcode = -1;
  bool masked = false;
  // Unmasked.
  std::string payload;

  // For a close frame: the status code, or 0 when the payload has none.
  int closeCode() const;
  // For a close frame: what follows the status code.
  std::string closeReason() const;
};

// The Sec-WebSocket-Accept value that answers `key`.
std::string wsAccept(std::string_view key);

// One frame as bytes, masked with the 4-byte `maskKey` when one is given.
std::string wsFrame(int opcode, std::string_view payload, bool fin = true,
                    std::optional<std::string_view> maskKey = std::nullopt);

// The payload of a close frame: the status code in network order, then the reason.
std::string wsClosePayload(int code, std::string_view reason = {});

// One end of a WebSocket connection. Owns its descriptor.
class WsSocket {
 public:
  // `masking` says whether send() masks: true for a client's end. `pending` holds bytes
  // already read from `fd` that belong to the frames.
  WsSocket(int fd, bool masking, std::string pending = {});
  ~WsSocket();
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;

  // Sends bytes exactly as given. False when the peer is gone.
  bool sendRaw(std::string_view bytes);
  // Sends one frame, masked with a fresh key when this end masks.
  bool send(int opcode, std::string_view payload, bool fin = true);
  // Reads the next frame. Nothing at the end of the stream, on an error or at the
  // deadline; error() says which.
  std::optional<WsFrame> readFrame(std::chrono::milliseconds deadline = kDeadline);
  // Waits for the peer to end the connection. True when it did with no further bytes;
  // false when bytes arrived (error() shows them) or the deadline passed.
  bool waitForPeerClose(std::chrono::milliseconds deadline = kDeadline);
  // Reads until the bytes hold an empty line; returns what comes before it and keeps the
  // rest for readFrame(). Nothing when the stream ended or the deadline passed first.
  std::optional<std::string> readHead(std::chrono::milliseconds deadline = kDeadline);

  const std::string& error() const { return error_; }

 private:
  // Reads until buffer_ holds `size` bytes.
  bool need(std::size_t size, std::chrono::steady_clock::time_point until);

  int fd_;
  bool masking_;
  std::string buffer_;
  bool eof_ = false;
  std::string error_;
  unsigned counter_ = 0;
};

// The client's side of an opening handshake.
struct WsOpening {
  // The answer's status line and headers; nothing when no answer came.
  std::optional<HttpResponse> answer;
  // The open connection, when the answer was 101.
  std::unique_ptr<WsSocket> socket;
  std::string error;
};

// Sends an opening handshake for `target` (Host "127.0.0.1:PORT", Upgrade, Connection,
// Sec-WebSocket-Version 13, Sec-WebSocket-Key `key`, then `headers`) to 127.0.0.1:`port`
// and reads the answer's head.
WsOpening openWebSocket(int port, std::string_view target, const std::vector<std::string>& headers = {},
                        std::string_view key = kWsSampleKey);

// A WebSocket service on 127.0.0.1. It answers each handshake with a valid 101, followed
// in the same write by `greeting` (frames, say), and hands the connection to the test;
// or, made with a `refusal`, sends those bytes and closes.
class WsTarget {
 public:
  explicit WsTarget(std::optional<std::string> refusal = std::nullopt, std::string greeting = {});
  WsTarget(const WsTarget&) = delete;
  WsTarget& operator=(const WsTarget&) = delete;

  bool listening() const { return target_->listening(); }
  const std::string& error() const { return target_->error(); }
  int port() const { return target_->port(); }
  std::string hostPort() const { return target_->hostPort(); }

  // The handshake requests received so far, in order.
  std::vector<ReceivedRequest> handshakes() const { return target_->requests(); }
  // The target's end of the next session that opened, in order of arrival; nothing at
  // the deadline.
  std::unique_ptr<WsSocket> nextSession(std::chrono::milliseconds deadline = kDeadline);

 private:
  struct Sessions {
    std::mutex mutex;
    std::condition_variable added;
    std::deque<std::unique_ptr<WsSocket>> open;
  };
  std::shared_ptr<Sessions> sessions_;
  std::unique_ptr<FakeTarget> target_;
};

}  // namespace gateway_it
