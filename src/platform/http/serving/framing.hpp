// How answers go out on a served connection: the writer's framing (held-back short
// answers with a Content-Length, chunked or close-delimited otherwise, nothing for HEAD,
// 1xx, 204 and 304), and the answers the server gives itself when it refuses a request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/net/loop_socket.hpp"
#include "platform/http/read_buffer.hpp"

namespace platform::http::serving {

class ConnectionClientWatch;

// The response writer of one connection, reused for each of its requests (reset()).
class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(net::LoopSocket& socket, ReadBuffer& buffer, ConnectionClientWatch& watch)
      : socket_(socket), buffer_(buffer), watch_(watch) {}

  // Readies the writer for the answer to `request`.
  void reset(const Request& request, bool keepAlive);

  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }
  void writeHeader(int status) override;
  int status() const override { return status_; }
  bool written() const override { return statusFixed_; }
  std::size_t bodySize() const override { return bodySize_; }
  boost::asio::awaitable<boost::system::error_code> write(std::string_view data) override;
  bool writeWithoutWaiting(std::string_view data) override;
  boost::asio::awaitable<boost::system::error_code> flush() override;
  std::optional<TakenOverConnection> takeOver() override;
  bool takenOver() const override { return takenOver_; }
  bool runWhenTakenOverConnectionEnds(std::function<void()> work) override;
  void abandon() override;

  // The request's body broke its framing: unless the answer has begun, the client gets
  // a 400 in place of whatever the handler makes of the failed read, and the connection
  // is closed after it.
  void refuseRequest();

  // Completes the answer after the handler has returned: what is left to send is then in
  // pending(), for the caller to send and report with sent().
  void finish();
  std::string_view pending() const { return pending_; }
  void sent(const boost::system::error_code& ec);

  bool mustClose() const { return closeAfter_ || failure_ || abandoned_; }
  void requireClose() { closeAfter_ = true; }

 private:
  enum class Framing { none, length, chunked, closeDelimited };

  boost::system::error_code unusable() const;
  bool statusAllowsBody() const {
    return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  }
  bool bodyAllowed() const { return statusAllowsBody() && !isHead_; }
  // Fixes status, headers and framing, and puts the head into the send buffer.
  void commit(bool complete);
  void commitHeld(bool complete);
  void frameBody(std::string_view data);
  boost::asio::awaitable<boost::system::error_code> send();

  net::LoopSocket& socket_;
  ReadBuffer& buffer_;
  ConnectionClientWatch& watch_;
  bool isHead_ = false;
  bool http10_ = false;
  Headers header_;
  Headers trailers_;
  int status_ = 200;
  // The status can no longer change (a body byte was written, or the head went out).
  bool statusFixed_ = false;
  // The head is in the send buffer or on the wire; framing is decided.
  bool committed_ = false;
  bool takenOver_ = false;
  // The end of the connection once taken over, while its holder keeps it.
  std::weak_ptr<ConnectionEnd> end_;
  bool abandoned_ = false;
  // The server answers for the handler (refuseRequest).
  bool refused_ = false;
  bool closeAfter_ = false;
  Framing framing_ = Framing::none;
  std::size_t declaredLength_ = 0;
  std::size_t bodySize_ = 0;
  std::string held_;
  std::string pending_;
  boost::system::error_code failure_;
};

// Shuts the sending side and reads what the peer still sends for a short while before
// closing, so that unread request bytes do not make the kernel reset the connection and
// destroy the answer before the client has read it.
boost::asio::awaitable<void> lingeringClose(net::LoopSocket& socket);

// Answers `status` ("400 Bad Request" as the body, Connection: close) and closes.
boost::asio::awaitable<void> writeErrorAndClose(net::LoopSocket& socket, int status);

// The Date header value, made at most once per second per thread.
const std::string& httpDate();

}  // namespace platform::http::serving
