// Outputs that cannot keep up: standard output and standard error on a pipe or FIFO that
// nobody reads never hold up serving, and a log file on a disk that fills up keeps whole
// lines.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

struct Sent {
  int answered = 0;
  std::string firstFailure;
};

// Sends `perConnection` GET requests one after the other on each of `connections`
// keep-alive connections at once; `target(c, i)` is the i-th target of connection c.
// Counts the answers with status 200.
Sent sendOnConnections(const Gateway& gateway, int connections, int perConnection,
                       const std::function<std::string(int, int)>& target) {
  std::vector<Sent> each(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Sent& sent = each[static_cast<std::size_t>(c)];
      HttpConnection connection(gateway.port());
      for (int i = 0; i < perConnection; ++i) {
        std::optional<HttpResponse> response;
        if (connection.send(buildRequest("GET", target(c, i), gateway.hostPort())))
          response = connection.read();
        if (statusOf(response) != 200) {
          sent.firstFailure = "request " + std::to_string(i) + " on connection " + std::to_string(c) + ": " +
                              (response ? "status " + std::to_string(response->status) : connection.error());
          return;
        }
        ++sent.answered;
      }
    });
  }
  Sent total;
  for (int c = 0; c < connections; ++c) {
    threads[static_cast<std::size_t>(c)].join();
    total.answered += each[static_cast<std::size_t>(c)].answered;
    if (total.firstFailure.empty()) total.firstFailure = each[static_cast<std::size_t>(c)].firstFailure;
  }
  return total;
}

// The gateway's notice of lines it dropped.
std::string dropNotice(unsigned long long count) {
  return "route-gateway: " + std::to_string(count) +
         (count == 1 ? " console line was" : " console lines were") +
         " dropped while the console took no output";
}

// The complete lines of console output, less the notices of dropped lines, which are
// summed.
struct ConsoleLines {
  std::vector<std::string> lines;
  unsigned long long dropped = 0;
  int notices = 0;
  std::vector<std::string> malformedNotices;

  unsigned long long accountedFor() const { return lines.size() + dropped; }
};

ConsoleLines consoleLines(std::string_view text) {
  ConsoleLines out;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    std::string line(text.substr(0, end));
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "route-gateway: %llu console", &count) != 1) {
      out.lines.push_back(std::move(line));
      continue;
    }
    if (line != dropNotice(count)) out.malformedNotices.push_back(line);
    out.dropped += count;
    ++out.notices;
  }
  return out;
}

// A pipe, or a FIFO, that the test reads only when it chooses to.
struct UnreadPipe {
  int readEnd = -1;
  int writeEnd = -1;

  ~UnreadPipe() {
    for (int fd : {readEnd, writeEnd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Once the gateway has its copy of the writing end.
  void closeWriteEnd() {
    ::close(writeEnd);
    writeEnd = -1;
  }
  // Reads until `enough` lines (notices of dropped ones counting for their count) are in.
  ConsoleLines readLines(unsigned long long enough) const {
    std::string text;
    ConsoleLines got;
    readUntil(readEnd, text, [&](std::string_view t) {
      got = consoleLines(t);
      return got.accountedFor() >= enough;
    });
    return got;
  }
};

// Sends the requests (see sendOnConnections()) while nothing reads the console, then reads
// it: every request is answered, and `expected` lines are in or counted as dropped.
ConsoleLines answeredThenRead(const Gateway& gateway, const UnreadPipe& console, int connections,
                              int perConnection, const std::function<std::string(int, int)>& target,
                              unsigned long long expected) {
  const Sent sent = sendOnConnections(gateway, connections, perConnection, target);
  EXPECT_EQ(sent.answered, connections * perConnection) << sent.firstFailure;
  ConsoleLines lines = console.readLines(expected);
  EXPECT_EQ(lines.accountedFor(), expected);
  EXPECT_TRUE(lines.malformedNotices.empty()) << lines.malformedNotices.front();
  return lines;
}

// Standard output is a pipe that the test does not read while requests go on.
class UnreadStandardOutputTest : public GatewayTest {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    console_.readEnd = ends[0];
    console_.writeEnd = ends[1];
    adminPort_ = pickFreePort();
    GatewayTest::SetUp();
    console_.closeWriteEnd();
  }
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    // Nothing but the access lines on standard output; the admin port counts what is dropped.
    options.environment = {"GATEWAY_MODE=release", "GATEWAY_ADMIN_PORT=" + std::to_string(adminPort_)};
    options.outputs.stdoutFd = console_.writeEnd;
    return options;
  }

  UnreadPipe console_;
  int adminPort_ = 0;
};

TEST_F(UnreadStandardOutputTest, RequestsAreAnsweredAndTheConsoleGetsWholeLinesInOrderAndACount) {
  // About 2.6 MB of access lines: more than the pipe and the gateway's queue hold.
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 1250;
  constexpr int kRequests = kConnections * kPerConnection;
  const std::string padding(400, 'x');
  auto target = [&](int c, int i) {
    return "/quorvel/health/" + std::to_string(c) + "-" + std::to_string(i) + "-" + padding;
  };
  const ConsoleLines console =
      answeredThenRead(gateway(), console_, kConnections, kPerConnection, target, kRequests);
  EXPECT_GE(console.notices, 1);
  EXPECT_GT(console.dropped, 0u);
  // The admin port counts the same lines as the notices.
  ASSERT_TRUE(waitForPort(adminPort_));
  const auto metrics = gateway_it::exchange(adminPort_, buildRequest("GET", "/metrics", "127.0.0.1"));
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nroute_gateway_console_lines_dropped_total " +
                               std::to_string(console.dropped) + "\n"),
            std::string::npos)
      << console.dropped;
  // Whole access lines, in the order of their connection.
  std::vector<int> last(kConnections, -1);
  for (const std::string& line : console.lines) {
    const auto path = line.find("127.0.0.1 | GET      \"/quorvel/health/");
    ASSERT_TRUE(line.starts_with("[GATEWAY] ") && line.find(" | 200 | ") != std::string::npos &&
                path != std::string::npos)
        << line.substr(0, 120);
    int c = -1;
    int i = -1;
    const std::string rest = line.substr(line.find('"') + 1);
    ASSERT_EQ(std::sscanf(rest.c_str(), "/quorvel/health/%d-%d-", &c, &i), 2) << rest.substr(0, 40);
    ASSERT_TRUE(c >= 0 && c < kConnections) << rest.substr(0, 40);
    ASSERT_EQ(rest, target(c, i) + "\"") << "not whole";
    ASSERT_GT(i, last[static_cast<std::size_t>(c)]) << "out of order";
    last[static_cast<std::size_t>(c)] = i;
  }
}

// Standard error is a FIFO that the test does not read, and the log cannot be opened, so
// that each forwarded request's record fails and is reported there.
class UnreadStandardErrorTest : public BackendGatewayTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fifoDir_.path().empty());
    const std::string path = fifoDir_.file("stderr");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A reader that reads nothing yet lets the writing end open at once.
    console_.readEnd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(console_.readEnd, 0);
    console_.writeEnd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(console_.writeEnd, 0);
    BackendGatewayTest::SetUp();
    console_.closeWriteEnd();
  }
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options = BackendGatewayTest::gatewayOptions();
    // A file where the directory of the log should be.
    options.prepare = [](const std::string& dir) { std::ofstream(dir + "/logs") << "not a directory\n"; };
    options.outputs.stderrFd = console_.writeEnd;
    return options;
  }

  TempDir fifoDir_;
  UnreadPipe console_;
};

TEST_F(UnreadStandardErrorTest, RequestsAreAnsweredAndEveryFailedRecordIsReported) {
  // About 120 KB of notices, twice what the FIFO holds.
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 750;
  // The start-up record and one record per request.
  const ConsoleLines console = answeredThenRead(
      gateway(), console_, kConnections, kPerConnection,
      [](int c, int i) { return "/api/" + std::to_string(c) + "-" + std::to_string(i); },
      kConnections * kPerConnection + 1);
  for (const std::string& line : console.lines) {
    ASSERT_EQ(line, "Failed to write to log, invalid argument");
  }
}

// The log directory is a small tmpfs of the test's own, which the test fills up.
class FullDiskTest : public BackendGatewayTest {
 protected:
  struct Mount {
    std::string path;
    std::string error;
  };

  void SetUp() override {
    BackendGatewayTest::SetUp();
    if (mount_->path.empty()) GTEST_SKIP() << "no tmpfs to fill up: mount: " << mount_->error;
  }
  void TearDown() override {
    if (!mount_->path.empty()) {
      if (HasFailure()) {
        std::error_code ignored;
        std::filesystem::copy_file(mount_->path + "/route.log", gateway().file("route.log.kept"), ignored);
      }
      // Detached at once, though the gateway still holds its log open.
      ::umount2(mount_->path.c_str(), MNT_DETACH);
    }
    BackendGatewayTest::TearDown();
  }
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options = BackendGatewayTest::gatewayOptions();
    options.prepare = [mount = mount_](const std::string& dir) {
      if (!mount->path.empty()) ::umount2(mount->path.c_str(), MNT_DETACH);  // Of a start that failed.
      mount->path.clear();
      const std::string logs = dir + "/logs";
      std::filesystem::create_directory(logs);
      if (::mount("tmpfs", logs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        mount->error = std::strerror(errno);
        return;
      }
      mount->path = logs;
    };
    return options;
  }

  // Writes a file until the disk takes no more.
  ::testing::AssertionResult fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ::testing::AssertionFailure() << "open " << path << ": " << std::strerror(errno);
    const std::string chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    if (error != ENOSPC) return ::testing::AssertionFailure() << "filling: " << std::strerror(error);
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<Mount> mount_ = std::make_shared<Mount>();
};

// The lines that may stand in the log: a whole record, a whole access line, or the first
// part of either, cut where the disk was full and ended by a line break.
enum class LogLine { record, access, cut, broken };

LogLine classify(const std::string& line) {
  const bool record = line.starts_with("{\"level\":");
  const bool access = line.starts_with("[GATEWAY] ");
  if (!record && !access) return LogLine::broken;
  // Nothing in these tests' records and paths looks like the start of a line.
  if (line.find("{\"level\":", 1) != std::string::npos || line.find("[GATEWAY] ", 1) != std::string::npos) {
    return LogLine::broken;
  }
  if (access) return line.ends_with("x\"") ? LogLine::access : LogLine::cut;
  boost::system::error_code ec;
  const auto value = boost::json::parse(line, ec);
  const bool whole = !ec && value.is_object() && value.as_object().size() == 3 &&
                     value.as_object().contains("level") && value.as_object().contains("msg") &&
                     value.as_object().contains("time");
  return whole ? LogLine::record : LogLine::cut;
}

TEST_F(FullDiskTest, EveryLineIsWholeOrACutRecordEndedByALineBreakAndServingGoesOn) {
  // With only the start-up record in it, the log's last page has room for a part of a
  // longer line.
  ASSERT_TRUE(waitForFile(gateway().logPath(), [](std::string_view text) {
    return text.starts_with("{") && text.find('\n') != text.npos;
  }));
  const std::string filler = gateway().file("logs/filler");
  ASSERT_TRUE(fill(filler));

  // Records and access lines of 10 KB.
  const std::string padding(10000, 'x');
  constexpr int kRequests = 20;
  auto send = [&](std::string_view phase) {
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(
          statusOf(request("GET", "/api/" + std::string(phase) + "-" + std::to_string(i) + "/" + padding)),
          200);
    }
  };
  send("full");
  // Every record failed, the first one cut; each is reported. (Access lines fail
  // silently.)
  const std::string failure = "Failed to write to log, write logs/route.log: no space left on device\n";
  auto reported = waitForFile(gateway().process().stderrPath(), [&](std::string_view text) {
    return findLines(text, {failure.substr(0, failure.size() - 1)}).size() >= kRequests;
  });
  ASSERT_TRUE(reported) << gateway().process().stderrText();
  EXPECT_EQ(findLines(*reported, {"Failed to write to log"}).size(), static_cast<std::size_t>(kRequests))
      << *reported;

  ASSERT_TRUE(std::filesystem::remove(filler));
  send("room");
  const std::string lastAccess = "/api/room-" + std::to_string(kRequests - 1) + "/";
  auto log = waitForFile(gateway().logPath(), [&](std::string_view text) {
    return findLine(text, {"[GATEWAY] ", lastAccess}).has_value();
  });
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->ends_with("\n"));

  int cut = 0;
  std::vector<int> roomRecords(kRequests);
  std::vector<int> roomAccess(kRequests);
  for (const std::string& line : findLines(*log, {})) {
    const LogLine kind = classify(line);
    ASSERT_TRUE(kind != LogLine::broken) << "broken line: " << line.substr(0, 200);
    cut += kind == LogLine::cut;
    int i = -1;
    const auto room = line.find("/api/room-");
    if (kind == LogLine::cut || room == std::string::npos ||
        std::sscanf(line.c_str() + room, "/api/room-%d/", &i) != 1 || i < 0 || i >= kRequests) {
      continue;
    }
    ++(kind == LogLine::record ? roomRecords : roomAccess)[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(cut, 1);
  // Once there is room again, every line goes in whole.
  EXPECT_EQ(roomRecords, std::vector<int>(kRequests, 1));
  EXPECT_EQ(roomAccess, std::vector<int>(kRequests, 1));
}

}  // namespace
}  // namespace gateway_it
