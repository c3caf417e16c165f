#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/log/line_writer.hpp"
#include "platform/net/failure.hpp"
#include "platform/websocket/connection.hpp"
#include "proxy/config_map.hpp"
#include "proxy/logger.hpp"
#include "proxy/metrics.hpp"

namespace gateway::proxy {

// The two connections and the two hooks of one session. `user` holds the connection to the
// target and `backend` the client's: copyFromBackend carries the client's messages to the
// target, copyToBackend the target's to the client.
struct switchWsProtocolCopier {
  platform::websocket::MessageStream* user = nullptr;
  platform::websocket::MessageStream* backend = nullptr;
  WsMsgHandler wsClientMsgHandler;
  WsMsgHandler wsServiceMsgHandler;
  // Where the messages relayed are counted.
  metrics::RouteLabel route = metrics::kOtherRoutes;
};

struct PumpDirection;

// The two pumps of one session, copyFromBackend and copyToBackend, on the connections'
// loop. Each reads one whole message at a time, records it, lets its hook see it and
// writes it on, until a read or a write fails; it then records the failure and reports
// it. A pump that ends by an exception (a hook that threw, memory that ran out) is
// reported like one whose read or write failed, with the exception's text as the
// failure, after a record "error: copyFromBackend fault: %v" (or copyToBackend).
//
// A pump runs as a plain function while its messages can be read and written without
// waiting, waits for its connection with a callback, and takes a coroutine only for
// what must wait (a write the peer does not take yet, the answer to a ping or a close,
// a stream that reads only by waiting): an idle pump holds its connection's pending
// wait and nothing else.
class WsRelay {
 public:
  // What the relay tells whoever runs the session, on the connections' loop.
  class Owner {
   public:
    // The first pump has ended with `failure`, its records written. Called once; the
    // owner closes both connections here, which ends the other pump. Whatever it throws
    // is the owner's to catch: it would end the loop.
    virtual void firstFailure(const platform::net::Failure& failure) noexcept = 0;
    // Both pumps are over and nothing of the relay is in use any more: it may be
    // destroyed here. Also called, without a failure before it, when the loop goes away
    // with the pumps still waiting.
    virtual void over() noexcept = 0;

   protected:
    ~Owner() = default;
  };

  // The connections, `context` (what the hooks are given) and `log` must outlive the
  // relay, and so must the owner. The copier's hooks are kept only when there are any.
  WsRelay(switchWsProtocolCopier copier, const RequestValues& context, Logger& log, Owner& owner);
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  // Starts both pumps; they first wait for their connections.
  void start();

 private:
  // What a pump waits for when it cannot go on at once.
  enum class Wait : std::uint8_t { readable, record, write, controlAnswer, read, over };

  // One direction: copyFromBackend reads connections_[0] (the client's), copyToBackend
  // connections_[1] (the target's); each writes to the other.
  class Pump {
   public:
    Pump(WsRelay& relay, std::uint8_t reads) : relay_(relay), reads_(reads) {}

    void go(Wait wait);

   private:
    static void wake(void* pump, bool ready);
    // Relays what can be relayed without waiting; says what to wait for next.
    Wait advance();
    // Lets the hook see a message whose record is written and writes it on; what to wait
    // for when that cannot be done at once.
    std::optional<Wait> relay(int type, std::span<char> payload);
    // Keeps what the wait needs of the buffer the thread shares.
    void keep(Wait wait);
    boost::asio::awaitable<Wait> waitFor(Wait wait);
    Wait failed(const char* format, const platform::net::Failure& failure);
    Wait fault(std::exception_ptr fault) noexcept;

    platform::websocket::MessageStream& from() const { return *relay_.connections_[reads_]; }
    platform::websocket::MessageStream& to() const { return *relay_.connections_[1 - reads_]; }
    const WsMsgHandler* hook() const;
    const PumpDirection& direction() const;

    WsRelay& relay_;
    std::uint8_t reads_;
    // The size of the message whose write is pending, for its count.
    std::size_t pendingSize_ = 0;
    // The record of the message being relayed, while the log's writer has it.
    platform::PendingLine record_;
  };

  void report(const platform::net::Failure& failure) noexcept;
  void pumpOver() noexcept;

  platform::websocket::MessageStream* connections_[2];
  // The client's hook, then the service's; null when neither is set.
  std::unique_ptr<const std::pair<WsMsgHandler, WsMsgHandler>> hooks_;
  const RequestValues& context_;
  Logger& log_;
  Owner& owner_;
  metrics::RouteLabel route_;
  bool reported_ = false;
  std::uint8_t over_ = 0;
  Pump pumps_[2] = {{*this, 0}, {*this, 1}};
};

// The UTF-8 bytes of "fs同步": client messages holding them are dropped.
inline constexpr std::string_view kDroppedClientMarker = "fs\xE5\x90\x8C\xE6\xAD\xA5";

}  // namespace gateway::proxy
