/*
 * Runs a scripted back end inside the test process: a loopback TCP or TLS server that records what
 * it receives and leaves the answer to a handler. One thread accepts connections, and each
 * connection gets a thread of its own that reads one request, records it, runs the handler and
 * closes. The threads and the test share their state under one mutex, with a condition variable
 * announcing new requests. Destruction has to stop accepting first, then shut down the open
 * connections, then join their threads. The rest builds answers, relays bytes between sockets and
 * ties such a back end to the life of a gateway test.
 */
#include "fake_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

// The size check comes first because this form of std::equal reads as many characters from `b` as
// `a` has. The casts keep bytes above 0x7F from reaching std::tolower as negative values, which it
// does not accept.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A status not listed gets the filler "Status", so the status line still has a reason text.
std::string_view reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads of a silent peer end after this long; the blocking calls then fail.
void setTimeouts(int fd) {
  timeval limit{};
  // Only whole seconds are kept. kDeadline has to be at least one second, since a zero timeval
  // means no limit at all.
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// send() may take only part of the bytes, so the view shrinks by what was taken until it is empty.
// MSG_NOSIGNAL turns a write to a closed peer into a plain error. False means that some of the
// bytes may already have gone out.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One accepted connection, plain or TLS, with what has been read from it. `forget` runs
// just before the descriptor is closed.
class Channel final : public TargetConnection {
 public:
  // Takes over both `fd` and `ssl`; a null `ssl` means a plain connection.
  Channel(int fd, SSL* ssl, std::function<void(int)> forget)
      : fd_(fd), ssl_(ssl), forget_(std::move(forget)) {}
  // close() may still write through ssl_, so the SSL object is freed after it. Freeing does not
  // close the descriptor, because SSL_set_fd leaves that to the caller.
  ~Channel() override {
    close();
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  bool send(std::string_view bytes) override {
    if (closed_) return false;
    if (ssl_ == nullptr) return sendAll(fd_, bytes);
    while (!bytes.empty()) {
      int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Lingering for zero seconds makes ::close drop unsent data and send a reset instead of an
  // orderly end. SSL_shutdown is left out on purpose here, so a TLS peer gets no closing alert
  // either.
  void reset() override {
    if (closed_) return;
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    closeSocket();
  }

  // May be called repeatedly, and after reset(): closed_ lets only the first call through, so a
  // descriptor number that has been reused is not closed again. The TLS closing alert is sent
  // without waiting for the peer's.
  void close() override {
    if (closed_) return;
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    closeSocket();
  }

  int fd() const override { return fd_; }

  // Hands the bytes over once; a second call returns an empty string.
  std::string takeLeftover() override { return std::exchange(leftover_, {}); }

  // Reads until `buffer_` holds at least `size` bytes. False at the end of the stream,
  // on an error or when the peer stayed silent too long.
  bool need(std::size_t size) {
    // `size` is the total wanted in buffer_, not the number of further bytes. A read may bring
    // more than that, and the surplus stays in buffer_ for the next step.
    while (buffer_.size() < size) {
      char chunk[16 * 1024];
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `text` appears at or after `from`; returns its position or npos.
  std::size_t needText(std::string_view text, std::size_t from) {
    for (;;) {
      std::size_t at = buffer_.find(text, from);
      if (at != std::string::npos) return at;
      // Asks for just one byte more than is held, so it returns after any successful read. The
      // search then starts again at `from`, which finds a text split between two reads.
      if (!need(buffer_.size() + 1)) return std::string::npos;
    }
  }

  // The view given to `piece` points into buffer_ and holds only during that call, as the buffer
  // is cleared or erased afterwards. A false from `piece` stops the reading and is returned. After
  // a request read whole, the framing fields are still at their defaults, so this returns true
  // without calling `piece`.
  bool readBody(const std::function<bool(std::string_view)>& piece) override {
    // Hands over up to `size` bytes from bodyAt_ on, dropping what has been handed over.
    auto pass = [&](std::uint64_t size) {
      while (size > 0) {
        if (bodyAt_ == buffer_.size()) {
          buffer_.clear();
          bodyAt_ = 0;
          if (!need(1)) return false;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size() - bodyAt_));
        if (!piece(std::string_view(buffer_).substr(bodyAt_, n))) return false;
        bodyAt_ += n;
        size -= n;
      }
      return true;
    };
    if (!bodyChunked_) return pass(bodyLength_);
    for (;;) {
      // Drops the head or the previous chunk, so that a long body does not pile up. With
      // "5\r\nhello\r\n" in the buffer, the size line ends at 1, the data starts at 3, pass()
      // moves bodyAt_ to 8, and the line end after the data moves it to 10.
      buffer_.erase(0, bodyAt_);
      bodyAt_ = 0;
      std::size_t lineEnd = needText("\r\n", 0);
      if (lineEnd == std::string::npos) return false;
      const std::uint64_t size = std::strtoull(buffer_.substr(0, lineEnd).c_str(), nullptr, 16);
      bodyAt_ = lineEnd + 2;
      if (size == 0) {
        // Trailer fields, up to the blank line.
        for (;;) {
          lineEnd = needText("\r\n", bodyAt_);
          if (lineEnd == std::string::npos) return false;
          const bool blank = lineEnd == bodyAt_;
          bodyAt_ = lineEnd + 2;
          if (blank) return true;
        }
      }
      // bodyAt_ is read after pass() has run, since pass() may have emptied the buffer and started
      // again at 0.
      if (!pass(size) || !need(bodyAt_ + 2)) return false;
      bodyAt_ += 2;
    }
  }

  // Reads one request; the bytes after it are kept as leftover. With `withBody` false,
  // only the head: its body is left for readBody().
  ReceivedRequest readRequest(bool withBody) {
    ReceivedRequest request;
    std::size_t headEnd = needText("\r\n\r\n", 0);
    if (headEnd == std::string::npos) {
      // The head never became complete: what did arrive is kept in raw, and the parsed fields stay
      // empty.
      request.raw = buffer_;
      return request;
    }
    // This view points into buffer_, which a later need() may reallocate. Everything taken from
    // the head is therefore copied into strings before any more is read.
    std::string_view head(buffer_.data(), headEnd);
    request.requestLine = std::string(head.substr(0, head.find("\r\n")));
    std::string_view rest = head.substr(std::min(head.size(), request.requestLine.size() + 2));
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find("\r\n"));
      rest.remove_prefix(std::min(rest.size(), line.size() + 2));
      auto colon = line.find(':');
      std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      // For a line without a colon, `colon` is npos, so the whole line becomes the name and the
      // value is empty.
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }

    std::size_t end = headEnd + 4;
    if (!withBody) {
      request.raw = buffer_.substr(0, end);
      // Leaves the position and framing for readBody(). Body bytes that came along with the head
      // stay in buffer_ from here on.
      bodyAt_ = end;
      auto te = request.header("Transfer-Encoding");
      bodyChunked_ = te && te->find("chunked") != std::string::npos;
      bodyLength_ = bodyChunked_
                        ? 0
                        : std::strtoull(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
      return request;
    }
    // `end` is captured by reference and moves only past parts that have fully arrived. For a
    // request cut short, raw thus stops at the last whole part: with Content-Length 10 and 4 body
    // bytes received, it holds the head alone and body is empty.
    auto finish = [&](bool complete) {
      request.complete = complete;
      request.raw = buffer_.substr(0, std::min(end, buffer_.size()));
      if (complete) leftover_ = buffer_.substr(end);
      return request;
    };
    // Checked before Content-Length, so chunked framing wins when a request carries both.
    if (auto te = request.header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t lineEnd = needText("\r\n", end);
        if (lineEnd == std::string::npos) return finish(false);
        std::size_t size = std::strtoull(buffer_.substr(end, lineEnd - end).c_str(), nullptr, 16);
        end = lineEnd + 2;
        if (size == 0) break;
        // The 2 is for the line end after the chunk's data, which is skipped but not added to the
        // body.
        if (!need(end + size + 2)) return finish(false);
        request.body.append(buffer_, end, size);
        end += size + 2;
      }
      // Trailer fields, up to the blank line.
      for (;;) {
        std::size_t lineEnd = needText("\r\n", end);
        if (lineEnd == std::string::npos) return finish(false);
        bool blank = lineEnd == end;
        end = lineEnd + 2;
        if (blank) break;
      }
      return finish(true);
    }
    if (auto length = request.header("Content-Length")) {
      std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      if (!need(end + size)) return finish(false);
      request.body = buffer_.substr(end, size);
      end += size;
    }
    // With neither kind of framing the body counts as empty, and whatever follows the head becomes
    // leftover.
    return finish(true);
  }

 private:
  void closeSocket() {
    closed_ = true;
    // Calls back into code that locks the target's mutex, so a channel must not be closed by a
    // thread already holding that mutex.
    forget_(fd_);
    ::close(fd_);
  }

  int fd_;
  SSL* ssl_;
  std::function<void(int)> forget_;
  bool closed_ = false;
  std::string buffer_;
  std::string leftover_;
  // Where the unread body begins in buffer_, and its framing, for readBody().
  std::size_t bodyAt_ = 0;
  bool bodyChunked_ = false;
  std::uint64_t bodyLength_ = 0;
};

}  // namespace

// The mutex guards everything here except `tls`, which is set before the acceptor starts and freed
// after all threads are joined. `connections` counts every connection accepted so far and does not
// go down when one closes.
struct FakeTarget::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> requests;
  std::size_t connections = 0;
  // Descriptors of connections still being served; shut down when the target goes.
  std::set<int> open;
  std::vector<std::thread> threads;
  SSL_CTX* tls = nullptr;
};

// Takes what lies between the first and the last space, so a target that itself contains spaces
// comes back whole. "GET /x HTTP/1.1" has them at 3 and 6, which gives "/x". With fewer than two
// spaces the result is empty.
std::string ReceivedRequest::target() const {
  auto first = requestLine.find(' ');
  auto last = requestLine.rfind(' ');
  if (first == std::string::npos || last <= first) return {};
  return requestLine.substr(first + 1, last - first - 1);
}

// The first match wins; headerValues() returns repeated fields in the order received.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ReceivedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

// Each header is a full "Name: value" without a line end. Content-Length is always added from the
// body, so callers should not pass their own.
std::string httpAnswer(int status, const std::vector<std::string>& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonFor(status)) + "\r\n";
  for (const auto& h : headers) out.append(h).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

TargetHandler answerWith(std::string bytes) {
  return [bytes = std::move(bytes)](const ReceivedRequest&, TargetConnection& connection) {
    connection.send(bytes);
  };
}

// `proceed` is held by reference and must outlive the handler. The result of the wait is not
// looked at, so `rest` is sent even when the wait timed out.
TargetHandler answerInSteps(std::string head, Signal& proceed, std::string rest) {
  return [head = std::move(head), &proceed, rest = std::move(rest)](const ReceivedRequest&,
                                                                    TargetConnection& connection) {
    connection.send(head);
    proceed.wait();
    connection.send(rest);
  };
}

// Sizes are in hexadecimal: a part of 26 bytes starts with "1a". Parts must not be empty, because
// a chunk of size 0 ends the body.
std::string chunkedBody(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

std::string gzipped(std::string_view text) {
  z_stream stream{};
  // 16 added to the window bits asks for the gzip wrapper.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The single deflate() call below must finish in one go, so the buffer is sized for the worst
  // case beforehand and cut to the real length afterwards.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

FakeTarget::FakeTarget(TargetHandler handler, std::optional<TlsIdentity> tls, BodyReading bodies)
    : handler_(std::move(handler)), bodies_(bodies), state_(std::make_shared<State>()) {
  // A TLS write to a peer that has gone raises SIGPIPE; a test process must not die of it.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    state_->tls = SSL_CTX_new(TLS_server_method());
    if (state_->tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(state_->tls, tls->certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->tls, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      error_ = "cannot load the TLS identity " + tls->certificateFile;
      return;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, so the kernel picks a free one and getsockname() reads it back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is made before ::close, which could change errno.
    error_ = std::string("listen: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set only once listening has succeeded: the destructor takes a non-negative value to mean that
  // there is an acceptor thread to join.
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeTarget::~FakeTarget() {
  if (listenFd_ >= 0) {
    // A listening socket that is shut down fails the accept() blocked on it.
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection or thread can be added, so the sweep below misses
    // none.
    acceptor_.join();
    ::close(listenFd_);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(state_->threads);
  }
  // Joined without the lock, because each of these threads needs the mutex to close its channel.
  // Shutting down a socket wakes a blocked read but not a handler waiting on a Signal; such a
  // handler is waited for until it returns.
  for (auto& t : threads) t.join();
  if (state_->tls != nullptr) SSL_CTX_free(state_->tls);
}

std::string FakeTarget::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::size_t FakeTarget::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Returns a copy, as connection threads may add to the vector while the caller looks at it.
std::vector<ReceivedRequest> FakeTarget::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// `count` is the total since the target was made, so requests recorded before the call count too.
bool FakeTarget::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->requests.size() >= count; });
}

void FakeTarget::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern a single call or a client that gave up early, so accepting goes on. Other
      // errors end the loop, among them the one caused by the destructor's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the thread is stored. A connection that ends at once has to wait for the mutex
    // before it can remove its descriptor.
    std::lock_guard lock(state_->mutex);
    ++state_->connections;
    state_->open.insert(fd);
    state_->threads.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeTarget::serve(int fd) {
  setTimeouts(fd);
  SSL* ssl = nullptr;
  bool ready = true;
  if (state_->tls != nullptr) {
    ssl = SSL_new(state_->tls);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends here, with no request.
    ready = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  // The descriptor leaves the set before it is closed, so that the destructor never shuts
  // down a number that was reused meanwhile.
  Channel channel(fd, ssl, [state = state_.get()](int closing) {
    std::lock_guard lock(state->mutex);
    state->open.erase(closing);
  });
  // One request per connection. It is recorded before the handler runs, so a test can see it while
  // its answer is still held back. A request cut short is recorded as well.
  if (ready) {
    ReceivedRequest request = channel.readRequest(bodies_ == BodyReading::whole);
    {
      std::lock_guard lock(state_->mutex);
      state_->requests.push_back(request);
    }
    state_->changed.notify_all();
    // Connections run at the same time and share handler_, so it must bear being called from
    // several threads at once.
    handler_(request, channel);
  }
  channel.close();
  ERR_clear_error();
}

// Notified under the lock: a waiter that sees notified_ may return and destroy the signal
// at once, so nothing may touch it after the unlock.
void Signal::notify() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  changed_.notify_all();
}

// notified_ stays set, so a wait that begins after notify() returns true at once. False means that
// the deadline passed first.
bool Signal::wait(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [this] { return notified_; });
}

// The caller owns the returned descriptor; -1 stands for any failure.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  setTimeouts(fd);
  return fd;
}

// Sends `aPending`, bytes already read from `a`, to `b` before anything else, which keeps the
// order. It returns when either side ends or fails, or when both are silent for `deadline`, which
// starts afresh with each poll. Neither descriptor is closed here.
void relayBytes(int a, int b, std::string aPending, std::chrono::milliseconds deadline) {
  if (!aPending.empty() && !sendAll(b, aPending)) return;
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(deadline.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors show in revents too, and the recv() below then ends the relay. The
      // other side is 1 - i: bytes from fds[0] go to fds[1] and the reverse.
      if (fds[i].revents == 0) continue;
      char chunk[16 * 1024];
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!sendAll(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The port is written as a JSON string, as in {"module_name":"chat","port":"9001"}. The module
// name goes in as it is, so it must need no escaping.
std::string registration(std::string_view module, int port) {
  return R"({"module_name":")" + std::string(module) + R"(","port":")" + std::to_string(port) + R"("})";
}

// The back end has to exist before the base class starts the gateway, since gatewayOptions() asks
// it for its address.
void BackendGatewayTest::SetUp() {
  setScript(answerWith(httpAnswer(200)));
  backend_ =
      std::make_unique<FakeTarget>([this](const ReceivedRequest& request, TargetConnection& connection) {
        TargetHandler script;
        {
          std::lock_guard lock(scriptMutex_);
          // Copied under the lock but run outside it, so a script that blocks holds up neither
          // setScript() nor other connections.
          script = script_;
        }
        script(request, connection);
      });
  ASSERT_TRUE(backend_->listening()) << backend_->error();
  GatewayTest::SetUp();
}

void BackendGatewayTest::TearDown() {
  // The back end goes last, so it still listens while the base class finishes.
  GatewayTest::TearDown();
  backend_.reset();
}

GatewayOptions BackendGatewayTest::gatewayOptions() const {
  GatewayOptions options;
  // Copied into the closure, so the arguments can be built later without touching backend_.
  std::string remoteHost = backend_->hostPort();
  options.args = [remoteHost](int port) { return backendArgs(port, remoteHost); };
  return options;
}

// Applies to requests whose handler has not yet taken its copy; a script already running goes on
// unchanged.
void BackendGatewayTest::setScript(TargetHandler script) {
  std::lock_guard lock(scriptMutex_);
  script_ = std::move(script);
}

// A failed ASSERT leaves only this function. A test that cannot go on without the module has to
// check HasFatalFailure() itself.
void BackendGatewayTest::registerModule(std::string_view module, int port) {
  auto response = request("POST", "/quorvel/registry", {}, registration(module, port));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
}

std::vector<std::string> backendArgs(int port, const std::string& remoteHost, const std::string& protocol) {
  return {"-port", std::to_string(port), "-remoteHost", remoteHost, "-httpProtocol", protocol};
}

}  // namespace gateway_it
