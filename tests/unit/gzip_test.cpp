// Decoding of gzip answers, whatever the read boundaries of the compressed bytes.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/gzip.hpp"
#include "test_support.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;

// Hands out the given pieces, one per read, then the end.
class PiecesBody final : public ResponseBody {
 public:
  explicit PiecesBody(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  // A piece longer than the buffer is spread over several calls, and a read never spans two
  // pieces, so the boundary a test chose survives.
  asio::awaitable<BodyRead> readSome(std::span<char> into) override {
    // The end is a separate read without bytes. An empty piece also gives 0 bytes but with end
    // false, and the decoder must go on after it.
    if (pieces_.empty()) co_return BodyRead{0, true, std::nullopt};
    std::string& front = pieces_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::copy_n(front.data(), n, into.data());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return BodyRead{n, false, std::nullopt};
  }
  const Headers& trailers() const override { return trailers_; }
  void close() override {}

 private:
  std::deque<std::string> pieces_;
  Headers trailers_;
};

struct Decoded {
  std::string body;
  std::optional<std::string> failure;
};

Decoded decode(std::deque<std::string> pieces) {
  asio::io_context io;
  // The lambda is kept in a variable because its coroutine uses the captures after the first
  // suspension.
  auto run = [&]() -> asio::awaitable<Decoded> {
    auto body = makeGzipBody(std::make_unique<PiecesBody>(std::move(pieces)));
    Decoded out;
    char buffer[5];  // small on purpose: one member takes several reads
    for (;;) {
      BodyRead read = co_await body->readSome(buffer);
      // Appending comes before the failure check, so bytes delivered along with a failure are
      // kept.
      out.body.append(buffer, read.size);
      if (read.failure) out.failure = read.failure->text();
      if (read.end || read.failure) co_return out;
    }
  };
  auto future = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  // run has returned once the coroutine is finished, so get does not block; it rethrows an
  // exception from the coroutine.
  return future.get();
}

using unit_support::gzipped;

const std::string kFirst = "the first member, ";
const std::string kSecond = "and the second one";

TEST(GzipBodyTest, EveryMemberIsDecodedWhereverTheReadsSplitThem) {
  const std::string stream = gzipped(kFirst) + gzipped(kSecond);
  // Both bounds are included on purpose: at 0 and at the full size one of the two pieces is empty.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    Decoded got = decode({stream.substr(0, split), stream.substr(split)});
    EXPECT_EQ(got.failure, std::nullopt) << "split at " << split;
    EXPECT_EQ(got.body, kFirst + kSecond) << "split at " << split;
  }
}

TEST(GzipBodyTest, AStreamThatBreaksOffOrGoesOnWithGarbageFails) {
  const std::string first = gzipped(kFirst);
  const std::string stream = first + gzipped(kSecond);
  // Cutting starts at 1 because an empty stream counts as a complete, empty body, as the last
  // check shows.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Decoded got = decode({stream.substr(0, cut)});
    if (cut == first.size()) {
      // A whole member and nothing after it: a complete body.
      EXPECT_EQ(got.failure, std::nullopt);
      EXPECT_EQ(got.body, kFirst);
    } else {
      EXPECT_TRUE(got.failure) << "cut at " << cut << " gave a clean body of " << got.body.size() << " bytes";
    }
  }
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::string failure;
  };
  // A gzip member ends with 8 bytes, its CRC-32 and its length. Zeroing them leaves the compressed
  // data intact, so the failure can come only from the closing check.
  const std::vector<Case> cases = {
      {"garbage in the same read", {first + "garbage"}, "gzip: incorrect header check"},
      {"garbage in a later read", {first, "garbage"}, "gzip: incorrect header check"},
      {"a damaged checksum",
       {first.substr(0, first.size() - 8) + std::string(8, '\0')},
       "gzip: incorrect data check"},
  };
  for (const auto& c : cases) {
    Decoded got = decode(c.pieces);
    EXPECT_EQ(got.failure, c.failure) << c.name;
  }
  EXPECT_EQ(decode({}).failure, std::nullopt) << "an empty body is an empty answer";
}

}  // namespace
}  // namespace platform::http
