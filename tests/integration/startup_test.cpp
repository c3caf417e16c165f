// Start-up and shutdown of the binary: its command line, its log file, its console and
// what happens when the port is taken.
//
// GCC 12 warns, with the sanitizers on, that std::regex's own automaton moves a
// std::function it "may" not have initialised. The warning is inside the library and is
// placed at its lines, so it is silenced before any header comes in.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/loop/uring/loop_ring.hpp"
#include "support/descriptors.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

const std::string kUsagePrefix = "Usage of " + gatewayPathAsShown() + ":\n";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The string at `key`, or a text that no test expects when it is missing or not a string.
std::string stringAt(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return "<no string at " + std::string(key) + ">";
  return std::string(value->as_string());
}

// Each loop waits on an io_uring of its own where the kernel allows it, and on epoll where
// io_uring is refused, as a container's seccomp filter refuses it (ENOSYS or EPERM); the
// gateway serves either way.
TEST(EventLoopsTest, RingsWhereIoUringIsAllowedEpollWhereItIsRefused) {
  if (testingWindowsExecutable()) GTEST_SKIP() << "Windows waits on its completion port";
  const bool allowed = platform::uring::refusal() == nullptr && !testingWithoutRings();
  struct Case {
    std::vector<std::string> launcher;
    bool rings;
  };
  const std::vector<Case> cases = {
      {{}, allowed},
      {{GATEWAY_NO_RING_LAUNCHER}, false},
      {{GATEWAY_NO_RING_LAUNCHER, "-EPERM"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher.empty() ? "as started" : c.launcher.back());
    GatewayOptions options;
    options.launcher = c.launcher;
    std::string error;
    auto gateway = Gateway::start(options, error);
    ASSERT_TRUE(gateway) << error;
    EXPECT_EQ(statusOf(exchange(gateway->port(), buildRequest("GET", "/nokey/x", gateway->hostPort()))), 404);
    // The loops' threads make their rings as they start, a moment after the first loop
    // serves.
    const pid_t pid = gateway->process().pid();
    int loops = 0;
    const Descriptors held = waitForDescriptors(pid, [&](const Descriptors& d) {
      loops = eventLoopsOf(pid);
      return d.rings == (c.rings ? loops : 0);
    });
    EXPECT_EQ(held.rings, c.rings ? loops : 0) << held.listing;
    expectHealthyAndStop(*gateway);
  }
}

TEST(CommandLineTest, HelpAndBadOptionsExitWithoutServing) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string firstLines;  // what stderr holds before the usage text
  };
  const std::vector<Case> cases = {
      {{"-h"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    auto result = runGateway(dir.path(), c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_TRUE(result.stderrText.starts_with(c.firstLines + kUsagePrefix)) << result.stderrText;
    // The help texts reach the console as the UTF-8 they are (on Windows too).
    EXPECT_NE(result.stderrText.find("  -port int\n    \t端口 (default 8003)\n"), std::string::npos)
        << result.stderrText;
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
  }
}

class LogFileTest : public GatewayTest {
 protected:
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    options.args = [](int port) {
      return std::vector<std::string>{
          "-port", std::to_string(port), "-remoteHost", "backend.test:81", "-httpProtocol",
          "https", "-wsProtocol",        "wss"};
    };
    // A log left by an earlier run, readable by everyone.
    options.prepare = [](const std::string& dir) {
      std::filesystem::create_directory(dir + "/logs");
      std::ofstream(dir + "/logs/route.log") << "junk from an earlier run\n";
      std::filesystem::permissions(dir + "/logs/route.log", std::filesystem::perms(0644));
    };
    return options;
  }
};

TEST_F(LogFileTest, StartsEmptiedPrivateAndWithTheStartupRecord) {
  // The log is opened once the port is bound, which may be a moment after the port
  // starts to accept: wait for the gateway's own first record.
  auto log = waitForFile(gateway().logPath(), [](std::string_view text) {
    return text.starts_with("{") && text.find('\n') != text.npos;
  });
  ASSERT_TRUE(log) << gateway().logText();
  EXPECT_EQ(log->find("junk"), std::string::npos) << *log;
  EXPECT_TRUE(ownerOnlyFile(gateway().logPath()));

  boost::system::error_code ec;
  auto record = boost::json::parse(firstLine(*log), ec);
  ASSERT_FALSE(ec) << firstLine(*log);
  ASSERT_TRUE(record.is_object());
  const auto& object = record.as_object();
  EXPECT_EQ(object.size(), 3u);
  EXPECT_EQ(stringAt(object, "level"), "info");
  EXPECT_EQ(stringAt(object, "msg"),
            std::to_string(port()) + ", backend.test:81!\n%!(EXTRA string=https, string=wss)");
  std::string time = stringAt(object, "time");
  EXPECT_TRUE(
      std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << time;

  ASSERT_EQ(statusOf(request("GET", "/quorvel/health?probe=1")), 200);
  log = waitForFileContaining(gateway().logPath(), "\"/quorvel/health?probe=1\"");
  ASSERT_TRUE(log);
  auto access = findLine(*log, {"| 200 |", "GET", "\"/quorvel/health?probe=1\""});
  ASSERT_TRUE(access) << *log;
  EXPECT_TRUE(access->starts_with("[GATEWAY] ")) << *access;
  EXPECT_TRUE(access->find("127.0.0.1") != std::string::npos) << *access;

  auto console = gateway().waitForStdout("\"/quorvel/health?probe=1\"");
  ASSERT_TRUE(console);
  EXPECT_TRUE(console->starts_with("[gateway-debug] ")) << *console;
  const std::string listening =
      "[gateway-debug] Listening and serving HTTP on :" + std::to_string(port()) + "\n";
  EXPECT_NE(console->find(listening), std::string::npos) << *console;
  // The log file gets no development notice.
  EXPECT_EQ(log->find("[gateway-debug]"), std::string::npos) << *log;
}

// GATEWAY_LOG_MAX_SIZE: at the bound the log goes on in a fresh file and the older one
// becomes route.log.1, both private and neither past the bound; requests from several
// connections at once lose no access line across the switch.
class BoundedLogTest : public GatewayTest {
 protected:
  static constexpr std::size_t kBound = 16 * 1024;
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    options.environment = {"GATEWAY_LOG_MAX_SIZE=16K"};
    return options;
  }
};

TEST_F(BoundedLogTest, SwitchesToAFreshFileAtTheBound) {
  // About 100 bytes of access line each: past the bound, short of twice it.
  constexpr int kClients = 4, kEach = 60;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(statusOf(request("GET", "/k" + std::to_string(c * 1000 + i))), 404);
    });
  }
  for (auto& client : clients) client.join();
  // Each access line is written before its answer goes out.
  const auto current = readFile(gateway().logPath());
  const auto older = readFile(gateway().logPath() + ".1");
  ASSERT_TRUE(current);
  ASSERT_TRUE(older) << "no switch";
  for (const std::string& file : {gateway().logPath(), gateway().logPath() + ".1"}) {
    EXPECT_TRUE(ownerOnlyFile(file)) << file;
  }
  EXPECT_LE(older->size(), kBound);
  EXPECT_LE(current->size(), kBound);
  const std::string both = *older + *current;
  EXPECT_TRUE(both.starts_with("{\"level\":\"info\"")) << "the start-up record comes first";
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      const std::string path = "\"/k" + std::to_string(c * 1000 + i) + "\"";
      EXPECT_EQ(findLines(both, {"| 404 |", path}).size(), 1u) << path;
    }
  }
  for (const auto& line : findLines(both, {""})) {
    EXPECT_TRUE(line.starts_with("[GATEWAY] ") || line.starts_with("{\"level\":")) << line;
  }
  // A bound that is no size is said once, and the log is then unbounded.
  GatewayOptions options;
  options.environment = {"GATEWAY_LOG_MAX_SIZE=lots"};
  std::string error;
  auto unbounded = Gateway::start(options, error);
  ASSERT_TRUE(unbounded) << error;
  // Said once the port is taken, so possibly after the harness saw the port accept.
  const auto notice = waitForFileContaining(unbounded->process().stderrPath(), "not bounded\n");
  ASSERT_TRUE(notice) << unbounded->process().stderrText();
  EXPECT_EQ(
      *notice,
      "log: GATEWAY_LOG_MAX_SIZE=\"lots\" is not a size (bytes, or a number followed by K, M or G); the "
      "log is not bounded\n");
  expectHealthyAndStop(*unbounded);
}

// A user who silences the log by pointing it at a device: the gateway writes there as it
// is, and neither empties the device nor narrows its mode (which would make it unusable for
// everyone else).
class LogDeviceTest : public GatewayTest {
 protected:
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    options.prepare = [](const std::string& dir) {
      // A node of the test's own with the numbers of /dev/null, which is never touched.
      struct stat null {};
      if (::stat("/dev/null", &null) != 0) return;
      const std::string node = dir + "/null";
      if (::mknod(node.c_str(), S_IFCHR | 0666, null.st_rdev) != 0) return;
      ::chmod(node.c_str(), 0666);
      std::filesystem::create_directory(dir + "/logs");
      std::filesystem::create_symlink(node, dir + "/logs/route.log");
    };
    return options;
  }
};

TEST_F(LogDeviceTest, DeviceAtTheLogPathKeepsItsModeAndTakesTheLog) {
  const std::string node = gateway().file("null");
  struct stat info {};
  if (::stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
    GTEST_SKIP() << "making a device node needs root";
  }
  int probe = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "device nodes cannot be opened on this file system";
  ::close(probe);
  const dev_t device = info.st_rdev;

  ASSERT_EQ(statusOf(request("GET", "/quorvel/health?device=1")), 200);
  // The console line is written after the log-file line of the same request.
  ASSERT_TRUE(gateway().waitForStdout("\"/quorvel/health?device=1\""));

  ASSERT_EQ(::stat(node.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(info.st_rdev, device);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_TRUE(std::filesystem::is_symlink(gateway().logPath()));
  // The start-up record and the access line went to the device without a failure.
  const std::string errors = gateway().process().stderrText();
  EXPECT_EQ(errors.find("Failed to write to log"), std::string::npos) << errors;
}

using SecondInstanceTest = GatewayTest;

TEST_F(SecondInstanceTest, BusyPortExitsAndLeavesTheFirstInstanceAlone) {
  ASSERT_EQ(statusOf(request("GET", "/quorvel/health?before=1")), 200);
  auto before = gateway().waitForLog("\"/quorvel/health?before=1\"");
  ASSERT_TRUE(before);

  // Same port, same working directory, so the same log file.
  auto second = runGateway(gateway().dir(), {"-port", std::to_string(port())}, "second");
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.stderrText, "[gateway-debug] [ERROR] listen tcp :" + std::to_string(port()) +
                                   ": bind: address already in use\n");
  EXPECT_EQ(gateway().logText(), *before);

  ASSERT_EQ(statusOf(request("GET", "/quorvel/health?after=1")), 200);
  auto after = gateway().waitForLog("\"/quorvel/health?after=1\"");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with(*before));
}

// -port takes integer literals in any base.
class PortLiteralTest : public GatewayTest, public ::testing::WithParamInterface<const char*> {
 protected:
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    const char* format = GetParam();
    options.args = [format](int port) {
      char literal[32];
      std::snprintf(literal, sizeof literal, format, port);
      return std::vector<std::string>{"-port", literal};
    };
    return options;
  }
};

TEST_P(PortLiteralTest, ServesOnThePortTheLiteralDenotes) {
  // Starting already waited for the decimal port to accept.
  EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200);
  EXPECT_TRUE(gateway().waitForStdout("Listening and serving HTTP on :" + std::to_string(port()) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Bases, PortLiteralTest, ::testing::Values("0x%X", "0x%x", "0%o", "0o%o"));

}  // namespace
}  // namespace gateway_it
