#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.hpp"
#include "platform/net/failure.hpp"

namespace platform::http {

// A request body read once, to its end, and kept so that it can be sent again from its
// start any number of times. Up to a limit, the bytes stay in memory; a longer body goes
// to a temporary file that has no name (mode 0600, unlinked from the start), so memory
// stays bounded whatever the body's size and nothing is left on disk when the process
// ends. The file is closed when the SpooledBody and every reader of it are gone.
class SpooledBody : public std::enable_shared_from_this<SpooledBody> {
 public:
  struct Result {
    std::shared_ptr<const SpooledBody> body;
    // A failed read of `source` ("http: request body: ...", its code the read's error),
    // or a temporary file that could not be made or written.
    std::optional<net::Failure> failure;
  };

  // Reads `source` to its end. The file, when one is needed, is made in `directory`
  // (temporaryDirectory(), say) and written on the calling thread: page-cache work, in
  // pieces of 64 KiB. `expected`, when not 0, is the length the body announced: memory
  // for that much is taken at once.
  static boost::asio::awaitable<Result> read(Body& source, std::size_t memoryLimit, std::string directory,
                                             std::uint64_t expected = 0);

  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  std::uint64_t size() const { return size_; }
  bool inFile() const { return fd_ >= 0; }
  // A new reader over the whole body, from its start, owned by the caller. It keeps the
  // body (and its file) alive for as long as it exists.
  std::unique_ptr<Body> reader() const;

 private:
  SpooledBody() = default;
  class FileReader;

  std::shared_ptr<const char[]> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace platform::http
