#include "platform/http/spooled_body.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <cstring>
#include <memory>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "platform/log/console.hpp"
#include "platform/files.hpp"
#include "platform/http/client.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Bytes read from the client and written to the file at a time, and read back from it:
// large pieces keep the number of system calls low.
constexpr std::size_t kPiece = 64 * 1024;

// The whole of `data`, after partial writes and interruptions.
error_code writeAll(int fd, std::string_view data) {
  const int err = writeFd(fd, data);
  return err == 0 ? error_code{} : error_code(err, boost::system::system_category());
}

}  // namespace

// Reads the file from its start with pread, so that readers never share a position.
class SpooledBody::FileReader final : public Body {
 public:
  explicit FileReader(std::shared_ptr<const SpooledBody> body) : body_(std::move(body)) {}

  asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
    const std::uint64_t left = body_->size_ - offset_;
    if (left == 0) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left));
    error_code ec;
    const long long n = readAt(body_->fd_, into.data(), want, offset_, ec);
    if (n < 0) co_return std::pair{ec, std::size_t{0}};
    // Shorter than what was written: never send a body cut short as if it were whole.
    if (n == 0)
      co_return std::pair{error_code(boost::system::errc::io_error, boost::system::generic_category()),
                          std::size_t{0}};
    offset_ += static_cast<std::uint64_t>(n);
    co_return std::pair{error_code{}, static_cast<std::size_t>(n)};
  }

 private:
  std::shared_ptr<const SpooledBody> body_;
  std::uint64_t offset_ = 0;
};

asio::awaitable<SpooledBody::Result> SpooledBody::read(Body& source, std::size_t memoryLimit,
                                                       std::string directory, std::uint64_t expected) {
  std::shared_ptr<SpooledBody> body(new SpooledBody());
  auto spillFailure = [&](std::string_view call, const error_code& ec) {
    // Not the peer's doing, whatever the code: the call goes in the context, not as a
    // system call another attempt might get past.
    return Result{nullptr,
                  net::Failure{ec,
                               fmt::format("http: request body: cannot keep it in a temporary file in {}: {}",
                                           directory, call),
                               nullptr,
                               {}}};
  };

  // The bytes in memory, in a block that is not zeroed: a body of announced length
  // (one more byte to find its end) fits the first one; others grow it by doubling.
  std::unique_ptr<char[]> memory;
  std::size_t capacity = 0;
  std::size_t used = 0;
  const std::size_t firstBlock =
      expected > 0 && expected <= memoryLimit ? static_cast<std::size_t>(expected) + 1 : kPiece;
  // Once the body lives in the file: bytes read and not yet written.
  std::unique_ptr<char[]> piece;
  std::size_t staged = 0;
  for (;;) {
    std::span<char> into;
    if (body->fd_ < 0) {
      if (used == capacity) {
        const std::size_t grown = capacity == 0 ? firstBlock : capacity * 2;
        auto next = std::make_unique_for_overwrite<char[]>(grown);
        if (used > 0) std::memcpy(next.get(), memory.get(), used);
        memory = std::move(next);
        capacity = grown;
      }
      // Read straight into the memory copy.
      into = std::span<char>(memory.get() + used, std::min(capacity - used, kPiece));
    } else {
      into = std::span<char>(piece.get() + staged, kPiece - staged);
    }
    auto [ec, n] = co_await source.readSome(into);
    if (body->fd_ < 0) {
      used += n;
      if (used > memoryLimit) {
        std::string call;
        error_code openError;
        body->fd_ = openUnnamedFile(directory, call, openError);
        if (body->fd_ < 0) co_return spillFailure(call, openError);
        if (auto werr = writeAll(body->fd_, std::string_view(memory.get(), used)))
          co_return spillFailure("write", werr);
        body->size_ = used;
        memory.reset();
        capacity = used = 0;
        piece = std::make_unique_for_overwrite<char[]>(kPiece);
      }
    } else {
      staged += n;
      body->size_ += n;
      if (staged == kPiece || (ec && staged > 0)) {
        if (auto werr = writeAll(body->fd_, std::string_view(piece.get(), staged)))
          co_return spillFailure("write", werr);
        staged = 0;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return Result{nullptr, net::Failure{ec, "http: request body", nullptr, ec.message()}};
  }
  if (body->fd_ < 0) {
    // A block far larger than its bytes gives the rest back.
    if (capacity > 2 * used + kPiece) {
      auto fitted = std::make_unique_for_overwrite<char[]>(used);
      if (used > 0) std::memcpy(fitted.get(), memory.get(), used);
      memory = std::move(fitted);
    }
    body->size_ = used;
    body->memory_ = std::shared_ptr<const char[]>(std::move(memory));
  }
  co_return Result{std::move(body), std::nullopt};
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) closeFile(fd_);
}

std::unique_ptr<Body> SpooledBody::reader() const {
  if (fd_ >= 0) return std::make_unique<FileReader>(shared_from_this());
  return std::make_unique<BufferBody>(std::shared_ptr<const void>(memory_, memory_.get()),
                                      std::string_view(memory_.get(), static_cast<std::size_t>(size_)));
}

}  // namespace platform::http
