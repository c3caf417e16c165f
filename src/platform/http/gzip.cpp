#include "platform/http/gzip.hpp"

#include <cstring>
#include <string>

#include <zlib.h>

namespace platform::http {
namespace {

// Inflates every member of a gzip body, whatever the read boundaries: a member that ends
// exactly at the end of a read is followed by whatever the next read brings. The body
// ends cleanly only at a member boundary; a stream that breaks off mid-member, or bytes
// after a member that do not begin another one, fail the read.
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
    if (!ready_) co_return failure(ClientError::gzip, "cannot start decoding");
    if (into.empty()) co_return BodyRead{};
    for (;;) {
      if (z_.avail_in > 0) {
        if (!inMember_) {
          // The bytes after a member begin the next one.
          if (membersEnded_ > 0) inflateReset(&z_);
          inMember_ = true;
        }
        z_.next_out = reinterpret_cast<Bytef*>(into.data());
        z_.avail_out = static_cast<uInt>(into.size());
        const uInt offered = z_.avail_in;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        const std::size_t produced = into.size() - z_.avail_out;
        if (rc == Z_BUF_ERROR && produced == 0 && z_.avail_in == offered) {
          // Cannot happen with room on both sides; never spin on it.
          co_return failure(ClientError::gzip, "decoding made no progress");
        }
        if (rc == Z_STREAM_END) {
          inMember_ = false;
          ++membersEnded_;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          // zlib's own account: "incorrect header check", "incorrect data check", ...
          co_return failure(ClientError::gzip, z_.msg != nullptr ? z_.msg : "invalid compressed data");
        }
        if (produced > 0) co_return BodyRead{produced, false, std::nullopt};
        continue;
      }
      if (inputEnded_) {
        // An empty body is a clean empty answer; otherwise only a finished member ends it.
        if (inMember_) co_return failure(net::Error::unexpectedEof);
        co_return BodyRead{0, true, std::nullopt};
      }
      auto read = co_await inner_->readSome(input_);
      if (read.failure) co_return read;
      if (read.end) {
        inputEnded_ = true;
        continue;
      }
      z_.next_in = reinterpret_cast<Bytef*>(input_);
      z_.avail_in = static_cast<uInt>(read.size);
    }
  }

  const Headers& trailers() const override { return inner_->trailers(); }
  void close() override { inner_->close(); }

 private:
  static BodyRead failure(boost::system::error_code code, std::string detail = {}) {
    return BodyRead{0, false, net::Failure{code, {}, nullptr, std::move(detail)}};
  }

  std::unique_ptr<ResponseBody> inner_;
  z_stream z_;
  bool ready_ = false;
  bool inputEnded_ = false;
  // Between the first byte of a member and its end.
  bool inMember_ = false;
  unsigned long membersEnded_ = 0;
  char input_[16 * 1024];
};

}  // namespace

std::unique_ptr<ResponseBody> makeGzipBody(std::unique_ptr<ResponseBody> compressed) {
  return std::make_unique<GzipBody>(std::move(compressed));
}

}  // namespace platform::http
