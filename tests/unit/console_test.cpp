// Line outputs that never hold their writers up (console outputs after neverWait()) and
// files that end inside a line once a write is cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/console.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// A thread that appends what `fd` gives to `text` until the end of the stream.
std::thread readToTheEnd(int fd, std::string& text) {
  return std::thread([fd, &text] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  });
}

// Numbered lines of several sizes, some longer than a pipe takes whole.
std::string numberedLine(int i) {
  return "line " + std::to_string(i) + " " + std::string(i % 3 == 0 ? 9000 : 100 + i % 50, 'a' + i % 26) +
         "\n";
}

// What the writer thread says for `count` dropped lines.
std::string dropNotice(std::uint64_t count) {
  return "test: " + std::to_string(count) + (count == 1 ? " console line was" : " console lines were") +
         " dropped while the console took no output";
}

TEST(ConsoleOutputTest, LinesAPipeCannotTakeAreDroppedCountedAndReportedWhereTheyAreMissing) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  constexpr int kLines = 1000;  // About 3.5 MB: more than the queue and the pipe hold.
  std::string text;
  std::thread reader;
  std::vector<int> results;
  std::uint64_t counted = 0;
  {
    LineOutput output(ends[1]);
    output.neverWait("test");
    // Nothing reads the pipe yet: every write() must still come back at once.
    auto writing = std::async(std::launch::async, [&] {
      std::vector<int> got;
      for (int i = 0; i < kLines; ++i) got.push_back(output.write(numberedLine(i)));
      return got;
    });
    const bool waited = writing.wait_for(kWaitLimit) != std::future_status::ready;
    reader = readToTheEnd(ends[0], text);
    results = writing.get();
    EXPECT_FALSE(waited) << "write() waited for the pipe's reader";
    counted = output.droppedLines();
  }  // Waits until the writer has written what it holds.
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);

  const auto dropped = static_cast<std::uint64_t>(std::count(results.begin(), results.end(), EAGAIN));
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(results.begin(), results.end(), 0)) + dropped,
            results.size());

  // Every line whole and in order; each notice stands where its lines are missing.
  int next = 0;
  std::uint64_t noticed = 0;
  for (const std::string& line : splitLines(text)) {
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "test: %llu console", &count) == 1) {
      ASSERT_EQ(line, dropNotice(count));
      ASSERT_EQ(results[next], EAGAIN) << "a notice before line " << next << ", which was written";
      next += static_cast<int>(count);
      noticed += count;
      continue;
    }
    ASSERT_LT(next, kLines) << line.substr(0, 40);
    ASSERT_TRUE(line + "\n" == numberedLine(next)) << "line " << next << " due, got: " << line.substr(0, 40);
    ++next;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(noticed, dropped);
}

TEST(ConsoleOutputTest, ALineLongerThanTheWholeQueueGetsIntoAnEmptyOne) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string huge(LineOutput::kQueueBytes + 1, 'h');
  std::string text;
  std::thread reader = readToTheEnd(ends[0], text);
  {
    LineOutput output(ends[1]);
    output.neverWait("test");
    EXPECT_EQ(output.write(huge + "\n"), 0);
  }
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(text, huge + "\n");
}

// A regular file whose size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) the test sets: a
// write() past it is cut at the limit and the next one fails with EFBIG, as a full disk
// cuts and fails writes with ENOSPC.
class LimitedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/console-test-XXXXXX";
    fd_ = ::mkostemp(name, O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    path_ = name;
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) std::filesystem::remove(path_);
  }

  // Room for `bytes` more.
  void leaveRoom(std::size_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = std::filesystem::file_size(path_) + bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void removeLimit() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }

  int fd_ = -1;
  std::string path_;

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

TEST_F(LimitedFileTest, ACutLineEndsAtALineFeedBeforeTheNextLineThatGetsIn) {
  LineOutput output(fd_);
  output.neverWait("test");  // A file has no writer thread: lines are in before write() returns.
  EXPECT_EQ(output.write("first\n"), 0);
  EXPECT_EQ(fileText(path_), "first\n");

  leaveRoom(10);
  EXPECT_EQ(output.write(std::string(100, 'c') + "\n"), EFBIG);  // Cut after 10 bytes.
  EXPECT_EQ(output.write("lost\n"), EFBIG);                      // No room for the line feed.
  leaveRoom(1);
  EXPECT_EQ(output.write("lost too\n"), EFBIG);  // The line feed got in, the line not.
  EXPECT_EQ(output.write("and this\n"), EFBIG);  // Failed whole: the file ends at a line feed.
  removeLimit();
  EXPECT_EQ(output.write("third\n"), 0);
  EXPECT_EQ(output.write("fourth\n"), 0);
  EXPECT_EQ(fileText(path_), "first\n" + std::string(10, 'c') + "\nthird\nfourth\n");
  EXPECT_EQ(output.droppedLines(), 0u);
}

// Threads write at once while the file runs out of room, and again once it has room: one
// line is cut, exactly one line feed ends it, and every other line is whole.
TEST_F(LimitedFileTest, ThreadsWritingAtOnceEndTheCutLineOnce) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  // Lines of 97 bytes: the room of 5000 ends 53 bytes into the 52nd line.
  auto lineOf = [](int phase, int t, int i) {
    std::string line = "p" + std::to_string(phase) + " t" + std::to_string(t) + " " + std::to_string(i) + " ";
    line.resize(96, 'x');
    return line + "\n";
  };
  std::set<std::string> firstPhase;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) firstPhase.insert(lineOf(1, t, i));
  }
  LineOutput output(fd_);
  auto writeAll = [&](int phase) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) (void)output.write(lineOf(phase, t, i));
      });
    }
    for (auto& thread : threads) thread.join();
  };
  leaveRoom(5000);
  writeAll(1);
  removeLimit();
  writeAll(2);

  int cut = 0;
  std::set<std::string> secondPhase;
  for (const std::string& line : splitLines(fileText(path_))) {
    if (firstPhase.contains(line + "\n")) continue;
    if (line.starts_with("p2 ")) {
      secondPhase.insert(line);
      continue;
    }
    const bool cutPart =
        !line.empty() && std::any_of(firstPhase.begin(), firstPhase.end(),
                                     [&](const std::string& whole) { return whole.starts_with(line); });
    ASSERT_TRUE(cutPart) << "broken line: \"" << line << "\"";
    ++cut;
  }
  EXPECT_EQ(cut, 1);
  ASSERT_EQ(secondPhase.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : secondPhase) ASSERT_EQ(line.size(), 96u) << line;
}

}  // namespace
}  // namespace platform
