// A stand-in for the services the gateway forwards to: a threaded TCP server on
// 127.0.0.1 that records each request exactly as it came off the wire and leaves the
// answer to the test, byte for byte, including answers no well-behaved server would send
// (a reset, a body cut short, pieces sent only when the test says so).
//
// Every read and wait here ends at a deadline, so a gateway that never sends or never
// reads makes a test fail, never hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway_process.hpp"

namespace gateway_it {

// One request as a target received it.
struct ReceivedRequest {
  // Every byte read for it: head and body exactly as framed on the wire.
  std::string raw;
  // "GET /x?a=1 HTTP/1.1"
  std::string requestLine;
  HeaderList headers;
  // The body, decoded from the chunked coding when it came chunked.
  std::string body;
  // False when the connection ended (or the deadline passed) before the whole request.
  bool complete = false;

  // The request-target of the request line.
  std::string target() const;
  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// The target's side of one accepted connection, handed to the handler.
class TargetConnection {
 public:
  virtual ~TargetConnection() = default;
  // Sends all of `bytes`. False when the peer is gone.
  virtual bool send(std::string_view bytes) = 0;
  // Ends the connection with a TCP reset (SO_LINGER 0), unread bytes or not.
  virtual void reset() = 0;
  // Ends the connection in order. The handler need not call it: a connection is closed
  // when its handler returns.
  virtual void close() = 0;
  // The socket, for handlers that relay raw bytes themselves (plain TCP only).
  virtual int fd() const = 0;
  // Bytes that arrived after the request, not part of it (e.g. the start of a tunnel).
  virtual std::string takeLeftover() = 0;
  // For targets that leave bodies to their handler (BodyReading::byHandler): reads the
  // request's body, its chunked framing decoded, and hands it over piece by piece without
  // keeping it; stops early when `piece` returns false. True once the whole body was read.
  virtual bool readBody(const std::function<bool(std::string_view)>& piece) = 0;
};

// Whether the target reads each request's body before its handler runs (and records it),
// or leaves it unread for the handler: to answer before reading it, to read only part of
// it, or to take a body too large to keep.
enum class BodyReading { whole, byHandler };

// Called on the connection's own thread once a request has been read (or the connection
// ended first: then `request.complete` is false). With BodyReading::byHandler it is called
// once the head has been read, `complete` false and `body` empty.
using TargetHandler = std::function<void(const ReceivedRequest& request, TargetConnection& connection)>;

// "HTTP/1.1 <status> <reason>", `headers` ("Name: value"), a Content-Length for `body`,
// the blank line and the body.
std::string httpAnswer(int status, const std::vector<std::string>& headers = {}, std::string_view body = {});

// A handler that sends `bytes` and closes the connection.
TargetHandler answerWith(std::string bytes);

class Signal;

// A handler that sends `head`, waits until `proceed` is notified (at most kDeadline),
// then sends `rest` and closes. `proceed` must outlive the target. For answers whose
// pieces must reach the gateway in separate reads.
TargetHandler answerInSteps(std::string head, Signal& proceed, std::string rest);

// `parts` in the chunked transfer coding, each one a chunk, then the last chunk.
std::string chunkedBody(const std::vector<std::string>& parts);

// `text` compressed in one gzip member.
std::string gzipped(std::string_view text);

// Certificate chain and key (PEM files) that make the target speak TLS.
struct TlsIdentity {
  std::string certificateFile;
  std::string keyFile;
};

class FakeTarget {
 public:
  // Listens on 127.0.0.1 on a free port, or with TLS when `tls` is given. Check
  // listening().
  explicit FakeTarget(TargetHandler handler, std::optional<TlsIdentity> tls = std::nullopt,
                      BodyReading bodies = BodyReading::whole);
  // Stops accepting, ends the open connections and joins every thread.
  ~FakeTarget();
  FakeTarget(const FakeTarget&) = delete;
  FakeTarget& operator=(const FakeTarget&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string hostPort() const;

  // Connections accepted so far, whether a request followed or not.
  std::size_t connections() const;
  // Requests received so far (whole or not), in arrival order.
  std::vector<ReceivedRequest> requests() const;
  // Waits until `count` requests have been received. False at the deadline.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds deadline = kDeadline) const;

 private:
  struct State;
  void acceptLoop();
  void serve(int fd);

  TargetHandler handler_;
  BodyReading bodies_;
  std::shared_ptr<State> state_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string error_;
  std::thread acceptor_;
};

// A one-shot signal between a test and a handler running on another thread.
class Signal {
 public:
  void notify();
  // True once notify() was called; false at the deadline.
  bool wait(std::chrono::milliseconds deadline = kDeadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool notified_ = false;
};

// Connects to 127.0.0.1:`port` (blocking). Returns the descriptor or -1.
int connectLoopback(int port);

// Copies bytes both ways between `a` and `b` until either side ends or `deadline`
// passes with no traffic. `aPending` goes to `b` first.
void relayBytes(int a, int b, std::string aPending = {}, std::chrono::milliseconds deadline = kDeadline);

// The body of a module registration.
std::string registration(std::string_view module, int port);

// The arguments that start a gateway on `port` forwarding the back-end keys to
// `protocol`://`remoteHost`.
std::vector<std::string> backendArgs(int port, const std::string& remoteHost,
                                     const std::string& protocol = "http");

// A gateway whose back end (the "api" and "zov-server" keys) is a fake target that each
// test scripts; it answers 200 with no body until told otherwise.
class BackendGatewayTest : public GatewayTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  GatewayOptions gatewayOptions() const override;

  FakeTarget& backend() { return *backend_; }
  // What the back end does with the requests that arrive from now on.
  void setScript(TargetHandler script);
  // Registers `module` on this gateway for a service on 127.0.0.1:`port`; a failed
  // registration fails the test.
  void registerModule(std::string_view module, int port);

 private:
  std::unique_ptr<FakeTarget> backend_;
  std::mutex scriptMutex_;
  TargetHandler script_;
};

}  // namespace gateway_it
