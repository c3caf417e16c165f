#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/headers.hpp"

namespace platform::http {

// What waits for the end of a connection taken over from the server: the after-work of
// the exchange that handed it over (its access lines, say) runs when whoever took the
// connection lets go of this, not when the handler that took it over returns, so that a
// session may outlive the exchange that set it up.
class ConnectionEnd {
 public:
  ConnectionEnd() = default;
  // Runs the work in the order it was added; a fault in one piece is reported and the
  // others still run.
  ~ConnectionEnd();
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;

  void add(std::function<void()> work) { work_.push_back(std::move(work)); }

 private:
  std::vector<std::function<void()>> work_;
};

// A connection that a handler took over from the server: the socket, the bytes the
// server had already read from it beyond the request's header block, and the end of the
// connection, to be kept for as long as the connection is used.
struct TakenOverConnection {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;
  std::shared_ptr<ConnectionEnd> end;
};

// How a handler answers. The status is fixed by the first body write or a flush, and
// short answers are held back so that they get a Content-Length; until the status is
// fixed, status and headers may change.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // Trailers sent after a chunked body.
  virtual Headers& trailers() = 0;

  // Sets the status. Once the status line has gone out a different status changes
  // nothing (a development notice says so).
  virtual void writeHeader(int status) = 0;
  // The status sent, or the one that will be sent (200 unless set).
  virtual int status() const = 0;
  // True once the status can no longer change: a body byte was written (even if still
  // held back) or the status line went out.
  virtual bool written() const = 0;
  // Body bytes accepted so far.
  virtual std::size_t bodySize() const = 0;

  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view data) = 0;
  // Takes `data` as write() would, but only when that needs no wait (the bytes are held
  // back or collected for a later send): true then. False when only write() can take
  // it, and nothing was taken.
  virtual bool writeWithoutWaiting(std::string_view data) {
    (void)data;
    return false;
  }
  // Sends the status line, the headers and every body byte written so far.
  virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;

  // Takes the connection over from the server, which then neither answers on it nor
  // reads from it again. Empty once taken or when the answer has already begun.
  virtual std::optional<TakenOverConnection> takeOver() = 0;
  virtual bool takenOver() const = 0;
  // After a take-over, while the connection is still in use: adds `work` to what runs at
  // its end and returns true. Otherwise returns false, and the caller does the work now.
  virtual bool runWhenTakenOverConnectionEnds(std::function<void()> work) {
    (void)work;
    return false;
  }

  // Ends the exchange as it stands: what was written goes out without the end of its
  // framing (no final chunk), nothing more is accepted, and the connection is closed.
  virtual void abandon() = 0;
};

}  // namespace platform::http
