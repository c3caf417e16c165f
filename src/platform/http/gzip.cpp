#include "platform/http/gzip.hpp"

#include <cstring>

#include <zlib.h>

namespace platform::http {
namespace {

class GzipBody final : public ResponseBody {
 public:
  explicit GzipBody(std::unique_ptr<ResponseBody> inner) : inner_(std::move(inner)) {
    std::memset(&z_, 0, sizeof z_);
    // 16 + MAX_WBITS: a gzip wrapper, not a raw or zlib one.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ready_) inflateEnd(&z_);
  }

  boost::asio::awaitable<BodyRead> readSome(std::span<char> into) override {
    if (!ready_) co_return failure("gzip: cannot start decoding");
    if (into.empty()) co_return BodyRead{};
    for (;;) {
      if (streamEnded_) {
        // Read the rest so that trailers are complete; bytes past the stream are dropped.
        while (!inputEnded_) {
          auto rest = co_await inner_->readSome(input_);
          if (rest.failure) co_return rest;
          inputEnded_ = rest.end;
        }
        co_return BodyRead{0, true, std::nullopt};
      }
      if (z_.avail_in > 0) {
        z_.next_out = reinterpret_cast<Bytef*>(into.data());
        z_.avail_out = static_cast<uInt>(into.size());
        int rc = inflate(&z_, Z_NO_FLUSH);
        std::size_t produced = into.size() - z_.avail_out;
        if (rc == Z_STREAM_END) {
          // Concatenated members continue; otherwise the body ends here.
          if (z_.avail_in > 0) {
            inflateReset(&z_);
          } else {
            streamEnded_ = true;
          }
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          co_return failure(rc == Z_DATA_ERROR ? "gzip: invalid header" : "gzip: decoding failed");
        }
        if (produced > 0) co_return BodyRead{produced, false, std::nullopt};
        if (z_.avail_in > 0) continue;
      }
      if (inputEnded_) {
        if (started_ && !streamEnded_) co_return failure("unexpected EOF");
        co_return BodyRead{0, true, std::nullopt};
      }
      auto read = co_await inner_->readSome(input_);
      if (read.failure) co_return read;
      if (read.end) {
        inputEnded_ = true;
        continue;
      }
      started_ = true;
      z_.next_in = reinterpret_cast<Bytef*>(input_);
      z_.avail_in = static_cast<uInt>(read.size);
    }
  }

  const Headers& trailers() const override { return inner_->trailers(); }
  void close() override { inner_->close(); }

 private:
  static BodyRead failure(const char* text) { return BodyRead{0, false, net::plainFailure(text)}; }

  std::unique_ptr<ResponseBody> inner_;
  z_stream z_;
  bool ready_ = false;
  bool started_ = false;
  bool inputEnded_ = false;
  bool streamEnded_ = false;
  char input_[16 * 1024];
};

}  // namespace

std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> compressed) {
  return std::make_unique<GzipBody>(std::move(compressed));
}

}  // namespace platform::http
