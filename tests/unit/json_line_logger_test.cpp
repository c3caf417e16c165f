#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "platform/files.hpp"
#include "platform/text/json_writer.hpp"

namespace gateway {
namespace {

using platform::FormatArg;

std::string infoRecord(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  JsonLineLogger::appendRecord(out, proxy::LogLevel::info, format, args, "T");
  return out;
}

TEST(JsonLineLoggerTest, RecordLayoutAndEscapes) {
  struct Case {
    std::string_view format;
    std::vector<FormatArg> args;
    std::string_view msg;  // as it stands in the record
  };
  // Traced by hand: in "\xf0%s\x98%s" the four bytes of one character come in turn from the
  // format, a value, the format and a value, and must join. In the last row "%5s" pads the
  // two-byte character with four spaces, as it counts as one, and "%3s" pads the invalid byte with
  // two.
  const std::vector<Case> cases = {
      {"a\n\"b\" <c> & \xff\t", {}, R"(a\n\"b\" \u003cc\u003e \u0026 \ufffd\t)"},
      // A character split between the format's text and a value is one character.
      {"caf\xc3%s", {"\xa9!"}, "caf\xc3\xa9!"},
      {"%s\xa9", {"caf\xc3"}, "caf\xc3\xa9"},
      {"\xf0%s\x98%s", {"\x9f", "\x80"}, "\xf0\x9f\x98\x80"},
      {"\xe2\x80%s", {"\xa8"}, R"(\u2028)"},
      // Bytes that turn out to be no character: each one \ufffd, what follows read again.
      {"%s%sx", {"\xe2", "\x82"}, R"(\ufffd\ufffdx)"},
      {"%s\xc3\xa9", {"\xe2"}, "\\ufffd\xc3\xa9"},
      {"x\xe2\x82", {}, R"(x\ufffd\ufffd)"},
      // Widths count characters, an invalid byte as one.
      {"%5s|%3s|", {"\xc3\xa9", "\xff"}, "    \xc3\xa9|  \\ufffd|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infoRecord(c.format, c.args),
              "{\"level\":\"info\",\"msg\":\"" + std::string(c.msg) + "\",\"time\":\"T\"}\n")
        << c.format;
  }
}

TEST(JsonLineLoggerTest, BinaryPayloadIsEscapedAsItsFilledText) {
  std::string payload;
  // Each round holds all 256 byte values once, in an order changed by the XOR: round 1 begins 1,
  // 0, 3, 2. The 40 rounds give 10240 bytes in which the values meet different neighbours.
  for (int round = 0; round < 40; ++round) {
    for (int c = 0; c < 256; ++c) payload += static_cast<char>(c ^ round);
  }
  const FormatArg arg(payload);
  std::string want = "{\"level\":\"info\",\"msg\":";
  // The expected text takes the long way, filling the format first and escaping the result as a
  // whole; appendRecord() must produce the same bytes. The call writes the surrounding quotes too.
  platform::json::appendEscapedString(want, platform::formatText("copyFromBackend recv: %s", payload));
  want += ",\"time\":\"T\"}\n";
  EXPECT_EQ(infoRecord("copyFromBackend recv: %s", {arg}), want);
}

TEST(JsonLineLoggerTest, FailedWritesAreReportedOnStandardError) {
  JsonLineLogger logger;
  // A valid descriptor that refuses writes, so the second message differs from the one for -1 and
  // carries the name given to setOutput().
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  testing::internal::CaptureStderr();
  logger.setOutput(-1, "logs/route.log");
  logger.Infof("lost");
  logger.setOutput(readOnly, "logs/route.log");
  logger.Errorf("lost too");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write to log, invalid argument\n"
            "Failed to write to log, write logs/route.log: bad file descriptor\n");
  ::close(readOnly);
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the name has to be a writable array.
    char name[] = "/tmp/json-logger-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

using LogFile = TempDirTest;

TEST_F(LogFile, FilledFormatWithLevelAndTime) {
  int fd = platform::openLogFile(dir_ + "/route.log");
  ASSERT_GE(fd, 0);
  JsonLineLogger logger;
  logger.setOutput(fd, "route.log");
  logger.Errorf("[req:%s]error: RoundTrip %v", "17", platform::FormatArg::error("refused"));
  // The newline inside the format must come out escaped, or the record would break into two lines.
  // The two values without a verb are reported at the end as EXTRA.
  logger.Infof("%d, %s!\n", 8003, "h:1", "http", "ws");
  ::close(fd);
  std::ifstream in(dir_ + "/route.log");
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"({"level":"error","msg":"[req:17]error: RoundTrip refused","time":")"))
      << got[0];
  EXPECT_TRUE(got[1].starts_with(
      R"x({"level":"info","msg":"8003, h:1!\n%!(EXTRA string=http, string=ws)","time":")x"))
      << got[1];
  // RFC 3339 with whole seconds: 2026-12-15T13:13:36Z or ...+01:00.
  auto time = got[1].substr(got[1].find(R"("time":")") + 8);
  // A time ending in Z has 20 characters and one with an offset 25; the closing quote and brace
  // add two.
  EXPECT_TRUE(time.size() == 22 || time.size() == 27) << time;
  EXPECT_EQ(time[10], 'T');
}

// Several threads write records and whole lines at once: short ones, ones longer than
// PIPE_BUF (plain, multi-byte and binary, which grows sixfold when escaped), and access
// lines through writeRaw(). Every record names its writer and number, so that each line
// read back can be checked whole and none can go missing.
class ConcurrentRecords {
 public:
  static constexpr int kThreads = 4;
  static constexpr int kRecords = 150;
  static constexpr int kRawLines = 150;

  ConcurrentRecords() {
    std::string multiByte;
    for (int i = 0; i < 2500; ++i) multiByte += "\xc3\xa9";
    bodies_ = {"short", std::string(PIPE_BUF + 1000, 'x'), multiByte + "\xf0\x9f\x98\x80",
               std::string(1000, '\xff')};
    // The multi-byte body and the long raw lines are about 5000 bytes, so they exceed PIPE_BUF
    // only while this holds.
    static_assert(PIPE_BUF < 5000);
  }

  void write(JsonLineLogger& logger) const {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The index takes each thread through all four bodies and gives the threads different ones
        // for the same i. The bodies are only read, so they need no lock.
        for (int i = 0; i < kRecords; ++i) logger.Infof("%d %d %s", t, i, bodies_[(t + i) % bodies_.size()]);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRawLines; ++i) logger.writeRaw(rawLine(i));
    });
    for (auto& thread : threads) thread.join();
  }

  void expectWhole(const std::string& text) const {
    std::set<std::pair<int, int>> records;
    std::set<int> raw;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      int t = -1, i = -1;
      // The two numbers name the writer and the record; the range checks keep a damaged number
      // from being taken for a real one.
      if (std::sscanf(line.c_str(), "{\"level\":\"info\",\"msg\":\"%d %d ", &t, &i) == 2 && t >= 0 &&
          t < kThreads && i >= 0 && i < kRecords) {
        std::string head = infoRecord("%d %d %s", {t, i, bodies_[(t + i) % bodies_.size()]});
        // Cuts the placeholder time and the closing characters off the rebuilt record, leaving all
        // that must stand before the real time.
        head.resize(head.size() - std::string_view("T\"}\n").size());
        ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 80);
        std::string_view time = std::string_view(line).substr(head.size());
        ASSERT_TRUE(time.size() == 22 || time.size() == 27) << line.substr(0, 80);
        ASSERT_TRUE(time.ends_with("\"}")) << line.substr(0, 80);
        ASSERT_TRUE(records.emplace(t, i).second) << "twice: " << t << " " << i;
      } else if (std::sscanf(line.c_str(), "[GATEWAY] raw %d ", &i) == 1 && i >= 0 && i < kRawLines) {
        // getline() removed the newline, so it is put back for the comparison.
        ASSERT_EQ(line + "\n", rawLine(i));
        ASSERT_TRUE(raw.insert(i).second) << "twice: raw " << i;
      } else {
        FAIL() << "broken line: " << line.substr(0, 80);
      }
    }
    // Duplicates and numbers out of range were refused above, so 4 * 150 = 600 entries mean that
    // no record is missing.
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(kRawLines));
  }

 private:
  static std::string rawLine(int i) {
    // Odd numbers give lines longer than PIPE_BUF, even ones short lines.
    return "[GATEWAY] raw " + std::to_string(i) + " " + std::string(i % 2 ? 5000 : 10, 'r') + "\n";
  }

  std::vector<std::string> bodies_;
};

TEST_F(LogFile, ConcurrentRecordsStayWholeLines) {
  int fd = platform::openLogFile(dir_ + "/route.log");
  ASSERT_GE(fd, 0);
  ConcurrentRecords records;
  {
    // The scope ends the logger before its descriptor is closed.
    JsonLineLogger logger;
    logger.setOutput(fd, "route.log");
    records.write(logger);
  }
  ::close(fd);
  std::ifstream in(dir_ + "/route.log");
  std::stringstream text;
  text << in.rdbuf();
  records.expectWhole(text.str());
}

// With a bound below what the writers write, the log switches to a fresh file while
// every thread writes: each line lands whole in one of the two files, none twice, none
// lost, and neither file passes the bound.
TEST_F(LogFile, ConcurrentRecordsAcrossASwitchStayWholeAndAllThere) {
  const std::string path = dir_ + "/route.log";
  int fd = platform::openLogFile(path);
  ASSERT_GE(fd, 0);
  constexpr std::uint64_t kBound = 2 << 20;
  ConcurrentRecords records;
  {
    JsonLineLogger logger;
    logger.setOutput(fd, path, kBound);
    records.write(logger);
  }
  ::close(fd);
  std::stringstream text;
  for (const std::string& file : {path + ".1", path}) {
    SCOPED_TRACE(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_GT(info.st_size, 0);
    EXPECT_LE(static_cast<std::uint64_t>(info.st_size), kBound);
    std::ifstream in(file);
    text << in.rdbuf();
  }
  // The writers wrote more than the bound and less than twice it: one switch, nothing
  // replaced yet.
  ASSERT_GT(text.str().size(), kBound);
  ASSERT_LT(text.str().size(), 2 * kBound);
  records.expectWhole(text.str());
}

// Every switch after the first replaces the older part: route.log.1 holds the records of
// the file before the current one, and no other file is left beside the two.
TEST_F(LogFile, LaterSwitchesReplaceTheOlderPart) {
  const std::string path = dir_ + "/route.log";
  int fd = platform::openLogFile(path);
  ASSERT_GE(fd, 0);
  constexpr int kRecords = 20;
  {
    JsonLineLogger logger;
    // About 350 bytes a record: two to a file.
    logger.setOutput(fd, path, 1000);
    for (int i = 0; i < kRecords; ++i) logger.Infof("%d %s", i, std::string(300, 'x'));
  }
  ::close(fd);
  const auto numbers = [](const std::string& file) {
    std::vector<int> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      int i = -1;
      EXPECT_EQ(std::sscanf(line.c_str(), "{\"level\":\"info\",\"msg\":\"%d ", &i), 1) << line;
      found.push_back(i);
    }
    return found;
  };
  EXPECT_EQ(numbers(path + ".1"), (std::vector<int>{kRecords - 4, kRecords - 3}));
  EXPECT_EQ(numbers(path), (std::vector<int>{kRecords - 2, kRecords - 1}));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"route.log", "route.log.1"}));
  EXPECT_TRUE(platform::isOwnerOnly(path + ".1"));
}

TEST(LogSizeBoundTest, BytesOrKMG) {
  for (const auto& [text, bytes] :
       std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{{"1000", 1000},
                                                                         {"64K", 65536},
                                                                         {"10m", 10u << 20},
                                                                         {"1G", 1u << 30},
                                                                         {"0", {}},
                                                                         {"", {}},
                                                                         {"K", {}},
                                                                         {"1.5M", {}},
                                                                         {"-1", {}},
                                                                         {"10MB", {}},
                                                                         {" 10", {}}}) {
    EXPECT_EQ(logSizeBound(text), bytes) << text;
  }
}

TEST(PipeOutputTest, ConcurrentRecordsStayWholeLines) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The smallest pipe there is, so that every record longer than PIPE_BUF is split by the
  // kernel while the reader drains it.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  std::string text;
  // Must run while the records are written: the pipe fills quickly, and the writers would then
  // block for good.
  std::thread reader([&] {
    char buffer[1000];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  });
  ConcurrentRecords records;
  {
    JsonLineLogger logger;
    logger.setOutput(ends[1], "pipe");
    records.write(logger);
  }
  ::close(ends[1]);
  // read() returns 0 only after the write end is closed, so the close has to come before this
  // join. After it, `text` belongs to this thread alone.
  reader.join();
  ::close(ends[0]);
  records.expectWhole(text);
}

using OpenLogFileTest = TempDirTest;

TEST_F(OpenLogFileTest, CreatesTheDirectoryAndAPrivateFile) {
  int fd = platform::openLogFile(dir_ + "/logs/deeper/route.log");
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/logs/deeper/route.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(OpenLogFileTest, EmptiesAndNarrowsARegularFile) {
  const std::string path = dir_ + "/route.log";
  // The temporary stream is closed at the end of the statement, so the old content is in the file
  // before it is opened as a log.
  std::ofstream(path) << "junk from an earlier run\n";
  ::chmod(path.c_str(), 0644);
  int fd = platform::openLogFile(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new\n", 4), 4);
  ::close(fd);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Any leftover of the longer old line would show up after "new".
  EXPECT_EQ(text.str(), "new\n");
}

TEST_F(OpenLogFileTest, FifoIsWrittenAsItIsAndNeverWaitedFor) {
  const std::string path = dir_ + "/route.log";
  // mkfifo() applies the umask to the mode, so the chmod() sets 0644 exactly, which the last check
  // relies on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  ::chmod(path.c_str(), 0644);

  // No reader: no log, at once. Should the open wait for one, a reader set free after the
  // deadline lets the test end.
  auto opening = std::async(std::launch::async, [&] { return platform::openLogFile(path); });
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening a FIFO for reading with O_NONBLOCK succeeds at once even without a writer, and it
    // releases a writer waiting in open().
    int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ADD_FAILURE() << "openLogFile waited for a reader";
    int fd = opening.get();
    if (fd >= 0) ::close(fd);
    ::close(unblock);
    return;
  }
  EXPECT_EQ(opening.get(), -1);

  // With a reader: records go through, the descriptor blocks as usual, the mode stays.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int fd = platform::openLogFile(path);
  ASSERT_GE(fd, 0);
  // A descriptor left non-blocking could fail a write when the pipe is full, instead of waiting
  // for the reader.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::write(fd, "record\n", 7), 7);
  // Zeroed, so the 7 bytes read form a terminated string for the comparison.
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "record\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ::close(fd);
  ::close(reader);
}

}  // namespace
}  // namespace gateway
