// Request bodies kept for re-sending: in memory up to a limit, beyond it in a temporary
// file that has no name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/spooled_body.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A client body that arrives in pieces of a fixed size, then ends or fails.
class ArrivingBody final : public Body {
 public:
  // `end` is what the reader meets once the bytes are used up: the default is a normal end, any
  // other code is a client that failed part way.
  ArrivingBody(std::string bytes, std::size_t piece, error_code end = asio::error::eof)
      : bytes_(std::move(bytes)), piece_(piece), end_(end) {}
  asio::awaitable<std::pair<error_code, std::size_t>> readSome(std::span<char> into) override {
    // The end comes in a call of its own with zero bytes, never together with data, and is
    // repeated on each later call because the offset no longer moves.
    if (offset_ == bytes_.size()) co_return std::pair{end_, std::size_t{0}};
    // The smallest of the three limits wins: 3000 bytes in pieces of 1000 take three reads with
    // data, more if the caller's buffer is smaller.
    const std::size_t n = std::min({into.size(), piece_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, into.data());
    offset_ += n;
    co_return std::pair{error_code{}, n};
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  error_code end_;
  std::size_t offset_ = 0;
};

// Drives one coroutine to its end on a private context. run() returns when no work is left, so
// get() does not block; an exception from the coroutine is thrown again there. Objects the work
// refers to need only outlive this call.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

std::string readAllOf(Body& body) {
  std::string out;
  EXPECT_FALSE(run(readAll(body, out)));
  return out;
}

// Bytes that show where a piece went missing, came twice or was moved.
std::string bytePattern(std::size_t size) {
  std::string out(size, '\0');
  // The product alone repeats every 256 bytes, so a piece moved by 256 would go unseen. The
  // quotient breaks that: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in the low eight
  // bits.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  return out;
}

// The files of this process that are open in `directory`, as their /proc/self/fd links.
std::vector<std::string> openFilesIn(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A prefix match is needed because Linux still gives a path under the directory for a file
    // without a name, with a marker at the end. The added slash keeps out sibling directories
    // whose names merely start the same. Links that cannot be read are skipped.
    if (!ec && target.string().starts_with(directory + "/")) found.push_back(entry.path());
  }
  return found;
}

class SpooledBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the chosen name over the X characters.
    char made[] = "/tmp/spooled-body-test-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    directory_ = made;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string directory_;
};

TEST_F(SpooledBodyTest, EveryReaderGetsTheWholeBodyFromItsStart) {
  // The limit is inclusive: a body of exactly 100000 bytes stays in memory and one byte more moves
  // it to the file.
  constexpr std::size_t kLimit = 100 * 1000;
  struct Case {
    std::size_t size;
    std::size_t piece;
    bool inFile;
  };
  const std::vector<Case> cases = {
      {0, 10, false},
      {kLimit, 3001, false},
      {kLimit + 1, 3001, true},
      // Across the move to the file and several 64 KiB pieces after it.
      {5 * kLimit + 17, 7919, true},
      {5 * kLimit + 17, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string bytes = bytePattern(c.size);
    ArrivingBody source(bytes, c.piece);
    auto stored = run(SpooledBody::read(source, kLimit, directory_));
    ASSERT_FALSE(stored.failure) << stored.failure->text();
    EXPECT_EQ(stored.body->size(), c.size);
    EXPECT_EQ(stored.body->inFile(), c.inFile);
    // Both readers exist before either one reads, so draining the first would leave nothing for
    // the second if they shared a position.
    auto first = stored.body->reader();
    auto second = stored.body->reader();
    EXPECT_EQ(readAllOf(*first), bytes);
    EXPECT_EQ(readAllOf(*second), bytes);
    EXPECT_EQ(readAllOf(*first), "") << "a reader that has ended stays at the end";
  }
}

TEST_F(SpooledBodyTest, TheFileHasNoNameIsTheOwnersAndClosesWithItsLastReader) {
  ArrivingBody source(bytePattern(3000), 1000);
  auto stored = run(SpooledBody::read(source, 1000, directory_));
  ASSERT_FALSE(stored.failure) << stored.failure->text();
  auto reader = stored.body->reader();

  EXPECT_TRUE(std::filesystem::is_empty(directory_)) << "the file has a name";
  auto open = openFilesIn(directory_);
  // Fatal on a mismatch, because the first element is used below.
  ASSERT_EQ(open.size(), 1u);
  struct stat info {};
  // stat follows the descriptor's link to the open file itself, which works even though no
  // directory entry leads to it.
  ASSERT_EQ(::stat(open[0].c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Zero links means that the kernel frees the storage once the last descriptor is closed, with no
  // cleanup step to forget.
  EXPECT_EQ(info.st_nlink, 0u);

  // The body goes first and the reader must keep the descriptor open by itself; only when the
  // reader goes too may the count drop to zero.
  stored.body.reset();
  EXPECT_EQ(openFilesIn(directory_).size(), 1u) << "closed while a reader still needs it";
  EXPECT_EQ(readAllOf(*reader), bytePattern(3000));
  reader.reset();
  EXPECT_TRUE(openFilesIn(directory_).empty());
}

TEST_F(SpooledBodyTest, FailuresOfTheClientOrOfTheFileEndTheRead) {
  {
    // 500 bytes are below the limit of 1000, so no file is involved and the error can only be the
    // client's.
    ArrivingBody source(bytePattern(500), 100, asio::error::connection_reset);
    auto stored = run(SpooledBody::read(source, 1000, directory_));
    ASSERT_TRUE(stored.failure);
    EXPECT_EQ(stored.failure->code, asio::error::connection_reset);
    EXPECT_EQ(stored.failure->text().rfind("http: request body: ", 0), 0u) << stored.failure->text();
  }
  {
    const std::string missing = directory_ + "/missing";
    ArrivingBody source(bytePattern(3000), 1000);
    auto stored = run(SpooledBody::read(source, 1000, missing));
    ASSERT_TRUE(stored.failure);
    // The cause is a failed open, yet the failure is not flagged as being at OS level; the text
    // alone names the step and its reason.
    EXPECT_FALSE(stored.failure->osLevel());
    EXPECT_EQ(stored.failure->text(), "http: request body: cannot keep it in a temporary file in " + missing +
                                          ": open: no such file or directory");
    // Short bodies never need the file.
    ArrivingBody shortOne(bytePattern(1000), 1000);
    EXPECT_FALSE(run(SpooledBody::read(shortOne, 1000, missing)).failure);
  }
}

}  // namespace
}  // namespace platform::http
