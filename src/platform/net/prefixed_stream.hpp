/*
 * Puts bytes held in memory in front of a stream it owns. While some are left, reads and waits are
 * answered from here or by Stream's defaults; after that they go to the inner stream. Writing,
 * shutdown and closing go to the inner stream from the start.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/net/stream.hpp"

namespace platform::net {

// A stream that first yields bytes already read from it (read past a protocol's head),
// then reads from the stream itself.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> readSome(
      std::span<char> into) override;
  boost::asio::awaitable<std::tuple<boost::system::error_code>> waitReadable() override {
    // With prefix bytes left the default wait completes at once; waiting on the inner stream could
    // stall although data is in hand.
    return offset_ < prefix_.size() ? Stream::waitReadable() : inner_->waitReadable();
  }
  // With prefix bytes left the default takes none of them and posts operation_not_supported.
  void readWhenReadable(std::span<char> into, ReadCompletion completion) override {
    // The prefix is for readNow() and readSome().
    offset_ < prefix_.size() ? Stream::readWhenReadable(into, completion)
                             : inner_->readWhenReadable(into, completion);
  }
  std::pair<boost::system::error_code, std::size_t> readNow(std::span<char> into) override;
  std::pair<boost::system::error_code, std::size_t> writeNow(
      std::span<const boost::asio::const_buffer> pieces) override {
    return inner_->writeNow(pieces);
  }
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view data) override {
    return inner_->writeAll(data);
  }
  boost::asio::awaitable<boost::system::error_code> writeAll(
      std::span<const boost::asio::const_buffer> pieces) override {
    return inner_->writeAll(pieces);
  }
  boost::asio::awaitable<void> shutdownSend() override { return inner_->shutdownSend(); }
  void close() override { inner_->close(); }
  std::string negotiatedProtocol() const override { return inner_->negotiatedProtocol(); }
  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::string prefix_;
  // Prefix bytes already handed out, at most prefix_.size(); equal to it, as with an empty prefix,
  // means reads go to inner_.
  std::size_t offset_ = 0;

  // Copies prefix bytes into `into`; their count.
  std::size_t takePrefix(std::span<char> into);
};

}  // namespace platform::net
