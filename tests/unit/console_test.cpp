// Line outputs that never hold their writers up: console outputs after neverWait().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;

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

}  // namespace
}  // namespace platform
