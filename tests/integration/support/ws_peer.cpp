/*
 * Speaks WebSocket by hand over plain sockets: it builds and parses frames, performs the client's
 * opening handshake and answers handshakes as a server. Received bytes collect in one buffer per
 * connection, and heads and frames are cut from its front only when complete, so bytes that arrive
 * early wait for the next read. A server-side session is created in the fake target's handler and
 * passed to the test through a queue guarded by a mutex.
 */
#include "ws_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait forever"; at zero it still
// reports data that has already arrived.
int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}

// Splits a response head into its status line and headers.
std::optional<HttpResponse> parseHead(std::string_view head) {
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // The shortest line accepted is like "HTTP/1.1 101": 12 characters, with the space at index 8,
  // the status at 9 to 11 and any reason from 13.
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/") || statusLine[8] != ' ') {
    return std::nullopt;
  }
  HttpResponse response;
  response.version = std::string(statusLine.substr(0, 8));
  response.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  if (statusLine.size() > 13) response.reason = std::string(statusLine.substr(13));
  // The last line has no CRLF of its own, since readHead() cuts the head before the empty line;
  // min() keeps the skip of two inside the text.
  std::string_view rest = head.substr(std::min(head.size(), statusLine.size() + 2));
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(std::min(rest.size(), line.size() + 2));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return response;
}

}  // namespace

int WsFrame::closeCode() const {
  if (payload.size() < 2) return 0;
  // The casts stop bytes from 0x80 up from being sign-extended: 0x03 0xe9 gives 3 * 256 + 233 =
  // 1001.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string WsFrame::closeReason() const { return payload.size() < 2 ? "" : payload.substr(2); }

std::string wsAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, hence the + 1. A 20-byte SHA-1 digest needs 4 *
  // 7 = 28 characters, so 29 are reserved and the resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string wsFrame(int opcode, std::string_view payload, bool fin, std::optional<std::string_view> maskKey) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const int maskBit = maskKey ? 0x80 : 0;
  const std::uint64_t length = payload.size();
  // The shortest length form is used: 125 fits in the second byte, 300 becomes the marker 126
  // followed by 0x01 0x2c, and 65536 takes the marker 127 and eight bytes.
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | static_cast<int>(length)));
  } else if (length <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  if (!maskKey) return out.append(payload);
  // The key must hold at least four bytes: the loop below indexes it with i % 4.
  out.append(maskKey->substr(0, 4));
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(payload[i] ^ (*maskKey)[i % 4]));
  return out;
}

std::string wsClosePayload(int code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  return out.append(reason);
}

WsSocket::WsSocket(int fd, bool masking, std::string pending)
    : fd_(fd), masking_(masking), buffer_(std::move(pending)) {}

WsSocket::~WsSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsSocket::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WsSocket::send(int opcode, std::string_view payload, bool fin) {
  if (!masking_) return sendRaw(wsFrame(opcode, payload, fin));
  // A different key for every frame, none of them zero, so that unmasking shows.
  ++counter_;
  const char key[4] = {static_cast<char>(0x5a ^ counter_), static_cast<char>(0xc3),
                       static_cast<char>(0x17 + counter_), static_cast<char>(0x81)};
  // The length is given because the key is raw bytes without a terminator. For the first frame,
  // counter_ is 1 and the key is 5b c3 18 81.
  return sendRaw(wsFrame(opcode, payload, fin, std::string_view(key, 4)));
}

// Bytes already buffered satisfy a call even after the stream has ended. A failed call consumes
// nothing, so a caller may try again after a deadline, and surplus bytes stay for later reads.
bool WsSocket::need(std::size_t size, Clock::time_point until) {
  while (buffer_.size() < size) {
    if (eof_) {
      error_ = "the connection was closed";
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error_ = "read: deadline passed";
      return false;
    }
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A reset is how a peer that closes with unread bytes ends; either way it is gone.
      eof_ = true;
      error_ = n == 0 ? "the connection was closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<WsFrame> WsSocket::readFrame(std::chrono::milliseconds deadline) {
  // One end time covers header, extended length and payload together, so a peer that trickles
  // bytes cannot stretch the wait.
  const auto until = Clock::now() + deadline;
  if (!need(2, until)) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(buffer_[0]);
  const auto b1 = static_cast<unsigned char>(buffer_[1]);
  WsFrame frame;
  frame.fin = (b0 & 0x80) != 0;
  frame.rsv = (b0 >> 4) & 0x7;
  frame.opcode = b0 & 0x0f;
  frame.masked = (b1 & 0x80) != 0;
  std::size_t headerSize = 2;
  std::uint64_t length = b1 & 0x7f;
  if (length >= 126) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (!need(2 + extra, until)) return std::nullopt;
    // The 7-bit value was only a marker; the real length follows in network order, so 0x13 0x88
    // gives 5000.
    length = 0;
    for (std::size_t i = 0; i < extra; ++i)
      length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
    headerSize += extra;
  }
  const std::size_t keyAt = headerSize;
  if (frame.masked) headerSize += 4;
  // Checked before waiting for the payload, as an 8-byte length could otherwise overflow the sum
  // below or demand endless buffering. The frame stays in the buffer, so the next read meets it
  // again.
  if (length > (1u << 30)) {
    error_ = "a frame of " + std::to_string(length) + " bytes";
    return std::nullopt;
  }
  if (!need(headerSize + length, until)) return std::nullopt;
  frame.payload = buffer_.substr(headerSize, length);
  if (frame.masked) {
    // The key is read from the buffer, so the frame may be erased only after this loop.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= buffer_[keyAt + i % 4];
  }
  buffer_.erase(0, headerSize + length);
  return frame;
}

bool WsSocket::waitForPeerClose(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // need() fails both at the end of the stream and at the deadline; eof_ tells them apart. A
  // receive error such as a reset sets it too and counts as a close.
  if (buffer_.empty() && !need(1, until) && eof_) return true;
  if (!buffer_.empty()) error_ = "unexpected bytes: " + printable(buffer_);
  return false;
}

std::optional<std::string> WsSocket::readHead(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held forces a read, after which the search starts over; the
    // separator may be split between two reads.
    if (!need(buffer_.size() + 1, until)) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  return head;
}

WsOpening openWebSocket(int port, std::string_view target, const std::vector<std::string>& headers,
                        std::string_view key) {
  WsOpening opening;
  int fd = connectLoopback(port);
  if (fd < 0) {
    opening.error = std::string("connect: ") + std::strerror(errno);
    return opening;
  }
  // From here the socket object owns the descriptor, so each early return below closes the
  // connection.
  auto socket = std::make_unique<WsSocket>(fd, true);
  std::vector<std::string> all = {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                                  "Sec-WebSocket-Key: " + std::string(key)};
  all.insert(all.end(), headers.begin(), headers.end());
  if (!socket->sendRaw(buildRequest("GET", target, "127.0.0.1:" + std::to_string(port), all))) {
    opening.error = socket->error();
    return opening;
  }
  auto head = socket->readHead();
  if (!head) {
    opening.error = "no answer: " + socket->error();
    return opening;
  }
  opening.answer = parseHead(*head);
  if (!opening.answer) {
    opening.error = "malformed answer: " + printable(*head);
    return opening;
  }
  // For another status the socket is destroyed on return, which closes the connection; the answer
  // is set and the error stays empty.
  if (opening.answer->status == 101) opening.socket = std::move(socket);
  return opening;
}

WsTarget::WsTarget(std::optional<std::string> refusal, std::string greeting)
    : sessions_(std::make_shared<Sessions>()) {
  // The handler keeps a copy of the connection's descriptor and returns; the target then
  // closes its own, and the session lives on in the test's hands.
  target_ = std::make_unique<FakeTarget>([sessions = sessions_, refusal, greeting](
                                             const ReceivedRequest& request, TargetConnection& connection) {
    // A request that did not arrive whole gets no answer and opens no session.
    if (!request.complete) return;
    if (refusal) {
      connection.send(*refusal);
      return;
    }
    const std::string key = request.header("Sec-WebSocket-Key").value_or("");
    if (!connection.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         wsAccept(key) + "\r\n\r\n" + greeting)) {
      return;
    }
    // The duplicate keeps the connection open when the target closes its own descriptor.
    // Close-on-exec keeps programs started by the test from inheriting it and holding the
    // connection open after the session is closed.
    int fd = ::fcntl(connection.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    // Bytes that came in behind the handshake request become the start of the session's buffer, so
    // early frames are not lost. A server's end does not mask.
    auto socket = std::make_unique<WsSocket>(fd, false, connection.takeLeftover());
    {
      std::lock_guard lock(sessions->mutex);
      sessions->open.push_back(std::move(socket));
    }
    sessions->added.notify_all();
  });
}

std::unique_ptr<WsSocket> WsTarget::nextSession(std::chrono::milliseconds deadline) {
  std::unique_lock lock(sessions_->mutex);
  // The predicate is tested before waiting, so a session queued earlier is returned at once, and a
  // spurious wake-up goes back to waiting.
  if (!sessions_->added.wait_for(lock, deadline, [this] { return !sessions_->open.empty(); })) {
    return nullptr;
  }
  // Each session is handed out once, and the caller then owns it; destroying it closes the
  // target's end.
  auto socket = std::move(sessions_->open.front());
  sessions_->open.pop_front();
  return socket;
}

}  // namespace gateway_it
