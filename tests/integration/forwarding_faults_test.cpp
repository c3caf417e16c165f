// Forwarding where the bytes do not come the easy way: gzip answers of several members
// split across reads or cut short, targets that answer an upload before reading it, and
// uploads too large to keep in memory. Each test also checks that the gateway goes on
// serving and holds no more descriptors afterwards than before.
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/descriptors.hpp"
#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kMiB = 1 << 20;

// One chunk of the chunked transfer coding, not the last.
std::string chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return std::string(size).append(bytes).append("\r\n");
}

// An upload body made as it is sent: 1 MiB pieces of random bytes, each stamped with its
// number, so that a piece lost, repeated or moved changes the checksum.
class Upload {
 public:
  explicit Upload(std::size_t size) : size_(size), piece_(kMiB, '\0') {
    std::mt19937 random(7);
    for (auto& c : piece_) c = static_cast<char>(random());
    for (std::size_t sent = 0, index = 0; sent < size_; sent += kMiB, ++index) {
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(stamped(index).data()),
                   static_cast<uInt>(std::min(kMiB, size_ - sent)));
    }
  }
  std::size_t size() const { return size_; }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

  bool sendTo(HttpConnection& connection) {
    for (std::size_t sent = 0, index = 0; sent < size_; sent += kMiB, ++index) {
      if (!connection.send(std::string_view(stamped(index)).substr(0, std::min(kMiB, size_ - sent))))
        return false;
    }
    return true;
  }

 private:
  const std::string& stamped(std::size_t index) {
    std::memcpy(piece_.data(), &index, sizeof index);
    return piece_;
  }

  std::size_t size_;
  std::string piece_;
  uLong crc_ = crc32(0, nullptr, 0);
};

// The body of a counting target's answer to `upload`.
std::string tallyOf(const Upload& upload) {
  return std::to_string(upload.size()) + " " + std::to_string(upload.crc());
}

// What a target received of a body it read itself.
struct Tally {
  std::uint64_t bytes = 0;
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  bool whole = false;

  // Reads the body, at most `limit` bytes of it.
  void read(TargetConnection& connection, std::uint64_t limit = UINT64_MAX) {
    whole = connection.readBody([&](std::string_view piece) {
      piece = piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - bytes)));
      bytes += piece.size();
      crc = static_cast<std::uint32_t>(
          crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
      return bytes < limit;
    });
  }
  // 200 with "<bytes> <crc>" for a whole body, else 400.
  std::string answer() const {
    return httpAnswer(whole ? 200 : 400, {}, std::to_string(bytes) + " " + std::to_string(crc));
  }
};

// The peak resident memory of a process so far, in bytes.
std::uint64_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class ForwardingFaultsTest : public DescriptorCheckedTest {
 protected:
  // Temporary files of the gateway go to a directory of the test's own.
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options = DescriptorCheckedTest::gatewayOptions();
    options.environment.push_back("TMPDIR=" + spill_.path());
    return options;
  }

  const std::string& spillDirectory() const { return spill_.path(); }

  std::string postHead(std::string_view target, std::size_t size) {
    return buildRequest("POST", target, gateway().hostPort(), {"Content-Length: " + std::to_string(size)});
  }

  // Sends `upload` to `target` on a new connection and reads the answer. The answer to a
  // few hundred MiB waits for them to cross twice: the deadline allows for a loaded machine.
  std::optional<HttpResponse> post(std::string_view target, Upload& upload) {
    HttpConnection client(port(), "127.0.0.1", 5 * kDeadline);
    if (!client.send(postHead(target, upload.size())) || !upload.sendTo(client)) {
      ADD_FAILURE() << client.error();
      return std::nullopt;
    }
    auto response = client.read();
    EXPECT_TRUE(response) << client.error();
    return response;
  }

  // Waits until the gateway holds no file in the spill directory.
  bool spillFilesClosed() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!openFilesIn(gateway().process().pid(), spillDirectory()).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  TempDir spill_;
};

TEST_F(ForwardingFaultsTest, GzipMembersAreDecodedWhateverTheReadsAndACutStreamFails) {
  const std::string first = "the first member's text; ";
  const std::string second = "the second member's text.";
  const std::string secondPacked = gzipped(second);
  struct Case {
    std::string name;
    // Sent once the client has the first member's text.
    std::string rest;
    // The read failure the gateway reports, or nothing for a whole answer.
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"a second member in a read of its own", secondPacked, std::nullopt},
      {"a second member cut short", secondPacked.substr(0, secondPacked.size() / 2), "unexpected EOF"},
      {"bytes after a member that begin none", "not gzip at all", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signal firstSeen;
    FakeTarget zipped(
        answerInSteps("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          chunk(gzipped(first)),
                      firstSeen, chunkedBody({c.rest})));
    ASSERT_TRUE(zipped.listening()) << zipped.error();
    registerModule("zipped", zipped.port());

    HttpConnection client(port());
    ASSERT_TRUE(client.send(buildRequest("GET", "/zipped/text", gateway().hostPort())));
    // The first member has been decoded and passed on before the rest is even sent, so it
    // ended exactly at the end of a read.
    const bool firstArrived = client.waitForBytes(first);
    firstSeen.notify();
    ASSERT_TRUE(firstArrived) << client.error() << "\n" << client.pending();

    auto response = client.read();
    if (!c.failure) {
      ASSERT_TRUE(response) << client.error() << "\n" << client.pending();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, first + second);
      EXPECT_FALSE(response->header("Content-Encoding"));
      continue;
    }
    // Not a clean, shorter answer: the connection ends without the last chunk.
    EXPECT_FALSE(response) << response->body;
    EXPECT_NE(client.error().find("the connection was closed"), std::string::npos) << client.error();
    EXPECT_EQ(client.pending().find("\r\n0\r\n\r\n"), std::string::npos) << client.pending();
    auto report = waitForFileContaining(gateway().process().stderrPath(),
                                        "httputil: ReverseProxy read error during body copy: " + *c.failure);
    EXPECT_TRUE(report) << gateway().process().stderrText();
    EXPECT_TRUE(findLine(gateway().process().stderrText(), {"[Recovery]"}));
  }
}

TEST_F(ForwardingFaultsTest, AnAnswerToAnUploadThatComesBeforeTheBodyIsReadIsTheAnswer) {
  // Reads the head only, answers and closes with the body unread: the system then resets
  // the connection, while the gateway is still sending.
  FakeTarget refusing(
      [](const ReceivedRequest&, TargetConnection& connection) {
        connection.send(httpAnswer(413, {"Content-Type: text/plain"}, "too large"));
      },
      std::nullopt, BodyReading::byHandler);
  ASSERT_TRUE(refusing.listening()) << refusing.error();
  registerModule("m", refusing.port());

  Upload upload(32 * kMiB);
  auto response = post("/m/upload", upload);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, "too large");
  EXPECT_EQ(refusing.connections(), 1u);

  const std::string log = gateway().logText();
  EXPECT_EQ(findLines(log, {"http: proxying request to http://" + refusing.hostPort() + "/upload"}).size(),
            1u)
      << log;
  EXPECT_TRUE(findLines(log, {"SyscallError"}).empty()) << log;
  EXPECT_TRUE(findLines(log, {R"("level":"error")"}).empty()) << log;
}

TEST_F(ForwardingFaultsTest, ARetryResendsTheWholeSpilledBody) {
  const pid_t gatewayPid = gateway().process().pid();
  std::atomic<int> attempts{0};
  Tally first;
  std::vector<std::string> spilled;
  struct stat spilledInfo {};
  std::vector<std::string> spillDirectoryHolds;
  FakeTarget flaky(
      [&](const ReceivedRequest&, TargetConnection& connection) {
        if (attempts++ == 0) {
          // The first attempt: part of the body, a look at where the gateway keeps it, then a
          // reset.
          first.read(connection, 2 * kMiB);
          spilled = openFilesIn(gatewayPid, spillDirectory());
          if (spilled.size() == 1) ::stat(spilled[0].c_str(), &spilledInfo);
          for (const auto& entry : std::filesystem::directory_iterator(spillDirectory())) {
            spillDirectoryHolds.push_back(entry.path().filename().string());
          }
          connection.reset();
          return;
        }
        Tally second;
        second.read(connection);
        connection.send(second.answer());
      },
      std::nullopt, BodyReading::byHandler);
  ASSERT_TRUE(flaky.listening()) << flaky.error();
  registerModule("flaky", flaky.port());

  Upload upload(24 * kMiB);
  auto response = post("/flaky/upload", upload);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, tallyOf(upload));
  // (Under the target's lock: what the first attempt's handler noted is visible here.)
  EXPECT_EQ(flaky.connections(), 2u);
  EXPECT_EQ(first.bytes, 2 * kMiB);

  // A file of the owner's only, with no name, open only while the request lasts. Windows
  // has no files without a name: there it is one that the system deletes once closed.
  ASSERT_EQ(spilled.size(), 1u);
  EXPECT_TRUE(S_ISREG(spilledInfo.st_mode));
  EXPECT_TRUE(ownerOnlyMode(spilledInfo.st_mode));
  if (testingWindowsExecutable()) {
    EXPECT_EQ(spilledInfo.st_nlink, 1u);
    ASSERT_EQ(spillDirectoryHolds.size(), 1u);
    EXPECT_TRUE(spillDirectoryHolds[0].starts_with(".route-gateway-body-")) << spillDirectoryHolds[0];
  } else {
    EXPECT_EQ(spilledInfo.st_nlink, 0u);
    EXPECT_EQ(spillDirectoryHolds, std::vector<std::string>{});
  }
  EXPECT_TRUE(spillFilesClosed());
  EXPECT_TRUE(std::filesystem::is_empty(spillDirectory()));

  const std::string log = gateway().logText();
  EXPECT_EQ(findLines(log, {"http: proxying request to http://" + flaky.hostPort() + "/upload"}).size(), 2u)
      << log;
  EXPECT_EQ(findLines(log, {"error: SyscallError"}).size(), 1u) << log;
}

TEST_F(ForwardingFaultsTest, ALargeUploadCostsLittleResidentMemory) {
  FakeTarget counting(
      [](const ReceivedRequest&, TargetConnection& connection) {
        Tally received;
        received.read(connection);
        connection.send(received.answer());
      },
      std::nullopt, BodyReading::byHandler);
  ASSERT_TRUE(counting.listening()) << counting.error();
  registerModule("count", counting.port());
  // Once through the whole path, so that what it sets up once counts as idle.
  Upload small(2 * kMiB);
  ASSERT_EQ(statusOf(post("/count/warm-up", small)), 200);
  const std::uint64_t idle = peakResident(gateway().process().pid());
  ASSERT_GT(idle, 0u);

  // Memory behaves otherwise under the sanitizer: only the bytes are checked there.
  Upload upload((kSanitized ? 64 : 300) * kMiB);
  auto response = post("/count/upload", upload);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, tallyOf(upload));
  const std::uint64_t peak = peakResident(gateway().process().pid());
  if (!kSanitized) {
    EXPECT_LT(peak - idle, 64 * kMiB) << "peak " << peak / kMiB << " MiB, idle " << idle / kMiB << " MiB";
  }
  EXPECT_TRUE(spillFilesClosed());
  EXPECT_TRUE(std::filesystem::is_empty(spillDirectory()));
}

TEST_F(ForwardingFaultsTest, ABodyThatCannotBeSpilledIsABadGatewayWithoutAnAttempt) {
  GatewayOptions options;
  const std::string backendAddress = backend().hostPort();
  options.args = [&](int port) { return backendArgs(port, backendAddress); };
  const std::string missing = spillDirectory() + "/missing";
  options.environment = {"TMPDIR=" + missing};
  std::string error;
  auto unspillable = Gateway::start(options, error);
  ASSERT_TRUE(unspillable) << error;

  Upload large(2 * kMiB);
  HttpConnection client(unspillable->port());
  ASSERT_TRUE(client.send(buildRequest("POST", "/api/upload", unspillable->hostPort(),
                                       {"Content-Length: " + std::to_string(large.size())})));
  ASSERT_TRUE(large.sendTo(client));
  auto response = client.read();
  ASSERT_TRUE(response) << client.error();
  EXPECT_EQ(response->status, 502);

  auto log = unspillable->waitForLog("http: proxy error: ");
  ASSERT_TRUE(log) << unspillable->logText();
  // The directory as the JSON record writes it (a Windows path's backslashes escaped).
  std::string shown = boost::json::serialize(boost::json::value(pathAsShown(missing)));
  shown = shown.substr(1, shown.size() - 2);
  EXPECT_TRUE(findLine(*log, {R"("level":"error")",
                              "error: RoundTrip http: request body: cannot keep it in a temporary file in " +
                                  shown + ": open: no such file or directory"}))
      << *log;
  EXPECT_TRUE(findLines(*log, {"proxying request"}).empty()) << *log;
  EXPECT_EQ(backend().connections(), 0u);

  // Bodies short enough for memory never need the file.
  auto shortOne = exchange(unspillable->port(),
                           buildRequest("POST", "/api/upload", unspillable->hostPort(), {}, "hello"));
  EXPECT_EQ(statusOf(shortOne), 200);
  EXPECT_EQ(backend().connections(), 1u);
  expectHealthyAndStop(*unspillable);
}

}  // namespace
}  // namespace gateway_it
