// The body of a served request, read on demand from the connection: a body of known
// length straight from the socket into the reader's room, a chunked one through the
// parser. The client is asked for it ("100 Continue") by the first read when it waits for
// that, and a body that stalls past its limit ends the request.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request.hpp"
#include "platform/http/serving/connection.hpp"
#include "platform/http/serving/framing.hpp"
#include "platform/http/serving/loop_state.hpp"
#include "platform/http/read_buffer.hpp"
#include "platform/http/serving/request_head.hpp"

namespace platform::http::serving {

class RequestBody final : public Body {
 public:
  struct Parts {
    net::LoopSocket& socket;
    ReadBuffer& buffer;
    LoopState& loop;
    Conn& conn;
    ConnectionWriter& writer;
    ConnectionClientWatch& watch;
  };

  // The body that `request`'s head announces, read through `parser`, which has read the
  // head.
  RequestBody(const Parts& parts, RequestParser& parser, const Request& request, bool expectContinue);

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;

  bool complete() const { return chunked_ ? parser_.is_done() : remaining_ == 0; }
  // True when the client still waits for "100 Continue" and so never sent the body.
  bool bodyNeverAsked() const { return expectContinue_; }

 private:
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(std::span<char> into);
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readChunked(std::span<char> into);
  // Reads from the socket while the loop times the body's progress; false when the read
  // failed (failure_ then says why).
  boost::asio::awaitable<bool> receive(std::span<char> into, std::size_t& got);
  void refuseMalformed(const boost::system::error_code& ec);

  Parts parts_;
  RequestParser& parser_;
  const bool chunked_;
  // Of a body of known length.
  std::uint64_t remaining_ = 0;
  bool expectContinue_;
  boost::system::error_code failure_;
};

// Reads and throws away what is left of a request body, within the drain limit; false
// when it could not be read to its end.
boost::asio::awaitable<bool> drainBody(RequestBody& body);

}  // namespace platform::http::serving
