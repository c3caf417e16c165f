// Feeds arbitrary bytes to the frame reader as a peer's stream, in both roles, and reads
// messages until the reader gives up or the bytes run out. The first input byte sets how
// the stream is cut into reads, so that headers and payloads arrive split at every point,
// and whether reads go into a buffer lent for each read (scribbled over once the reader
// is done with it, as other connections of a thread would) or into the reader's own; the
// same bytes read one at a time must give the same events, messages and payloads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "platform/text/text.hpp"
#include "platform/websocket/frame_parser.hpp"

namespace {

using platform::websocket::FrameParser;
using platform::websocket::Role;

// Returns what the reader saw, event by event, for comparison between cuttings.
std::string readAll(Role role, const std::uint8_t* data, std::size_t size, std::size_t chunk, bool lend) {
  FrameParser parser(role);
  constexpr std::size_t kLent = 512;
  auto lentBuffer = std::make_unique<char[]>(kLent);
  char* lent = lentBuffer.get();
  char wait[64];
  std::size_t reads = 0;
  std::string seen;
  auto note = [&seen](char event, std::string_view payload) {
    seen.push_back(event);
    seen.append(std::to_string(payload.size())).push_back(':');
    seen.append(payload);
  };
  std::size_t offset = 0;
  for (;;) {
    switch (parser.next()) {
      case FrameParser::Event::needMore: {
        if (offset == size) return seen;
        // Whatever the reader still needed of the lent buffer, it kept.
        std::memset(lent, 0xa5, kLent);
        std::size_t n = std::min(size - offset, chunk);
        if (lend && reads++ % 2 == 1) {
          // A read of a few bytes into the caller's buffer, as a wait for readability
          // reads: the buffer stays until the reader asks for more.
          std::memset(wait, 0x3c, sizeof wait);
          n = std::min(n, sizeof wait);
          std::memcpy(wait, data + offset, n);
          offset += n;
          parser.takeInput(wait, n);
          break;
        }
        auto into = parser.readBuffer(lend ? std::span<char>(lent, 1 + chunk % kLent) : std::span<char>());
        if (into.empty()) __builtin_trap();
        n = std::min(n, into.size());
        std::memcpy(into.data(), data + offset, n);
        offset += n;
        parser.commit(n);
        break;
      }
      case FrameParser::Event::message: {
        int type = parser.messageType();
        if (type != platform::websocket::kText && type != platform::websocket::kBinary) {
          __builtin_trap();
        }
        std::string message(parser.message().data(), parser.message().size());
        if (message.size() > size) __builtin_trap();
        note(static_cast<char>('0' + type), message);
        // Now and then the reader keeps what it read past the message, as a reader that
        // waits before it goes on must, or the message too, by taking the lent buffer
        // over (and lends a new one from then on); the message must stay as it was.
        if (message.size() % 3 == 1 && parser.messageInLent()) {
          parser.adoptLent(std::move(lentBuffer), kLent);
          lentBuffer = std::make_unique<char[]>(kLent);
          lent = lentBuffer.get();
          std::memset(lent, 0x5a, kLent);
          if (std::string_view(parser.message().data(), parser.message().size()) != message) __builtin_trap();
        } else if (message.size() % 2 == 0) {
          parser.keepInput();
          std::memset(lent, 0x5a, kLent);
        }
        break;
      }
      case FrameParser::Event::ping:
      case FrameParser::Event::pong:
        if (parser.controlPayload().size() > platform::websocket::kMaxControlPayload) {
          __builtin_trap();
        }
        note('p', parser.controlPayload());
        break;
      case FrameParser::Event::close: {
        std::string text = platform::websocket::closeFailureText(parser.closeCode(), parser.closeReason());
        if (!platform::isValidUtf8(parser.closeReason())) __builtin_trap();
        note('c', text);
        return seen;
      }
      case FrameParser::Event::violation:
        if (parser.violation().empty()) __builtin_trap();
        note('v', parser.violation());
        return seen;
      case FrameParser::Event::readLimit: note('l', {}); return seen;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 1..127 bytes per read, or as much as the reader asks for; a lent buffer or not.
  const std::size_t chunk = (data[0] & 0x7f) == 0 ? SIZE_MAX : data[0] & 0x7f;
  const bool lend = (data[0] & 0x80) != 0;
  for (Role role : {Role::server, Role::client}) {
    if (readAll(role, data + 1, size - 1, chunk, lend) != readAll(role, data + 1, size - 1, 1, false)) {
      __builtin_trap();
    }
  }
  return 0;
}
