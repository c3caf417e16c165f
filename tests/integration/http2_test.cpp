// Forwarding to an "https" back end that speaks HTTP/2: nghttpd serving files from a
// temporary directory with the test certificate, echoing uploads and adding a trailer to
// every answer with a body. curl with --http2 straight at the back end is the reference:
// curl through the gateway must get the same status, headers and body.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

const std::string kTlsData = std::string(GATEWAY_TEST_DATA) + "/tls/";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// nghttpd on 127.0.0.1, serving `docroot`; its frame log is its standard output, kept in
// `workDir`.
class Nghttpd {
 public:
  Nghttpd(const std::string& docroot, const std::string& workDir) {
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) launch(docroot, workDir);
  }
  bool running() const { return process_ && process_->started(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string logText() const { return process_ ? process_->stdoutText() : std::string(); }

 private:
  void launch(const std::string& docroot, const std::string& workDir) {
    std::string program;
    for (const char* candidate : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd"}) {
      if (::access(candidate, X_OK) == 0) program = candidate;
    }
    if (program.empty()) {
      error_ = "nghttpd is not installed (scripts/setup.sh installs it)";
      return;
    }
    port_ = pickFreePort();
    auto process = std::make_unique<ChildProcess>(
        workDir,
        ChildProcess::Program{{program, "-v", "-a", "127.0.0.1", "-d", docroot, "--echo-upload",
                               "--no-content-length", "--trailer", "x-sum: 42", std::to_string(port_),
                               kTlsData + "server-key.pem", kTlsData + "server.pem"}},
        "nghttpd");
    if (!process->started()) {
      error_ = process->error();
      return;
    }
    // Ready once it accepts connections; gone when the port was taken meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process->running()) {
        error_ = "nghttpd exited: " + process->stdoutText() + process->stderrText();
        return;
      }
      if (int fd = connectLoopback(port_); fd >= 0) {
        ::close(fd);
        process_ = std::move(process);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    error_ = "nghttpd did not accept connections in time";
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string error_;
};

struct CurlResult {
  int exitCode = -1;
  std::string output;  // what -w wrote
  int status = 0;
  HeaderList headers;
  std::string body;
};

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs curl with `args` and the URL, the head and body going to files in `dir`.
CurlResult curl(const TempDir& dir, const std::vector<std::string>& args, const std::string& url) {
  const std::string head = dir.file("head.txt");
  const std::string body = dir.file("body.bin");
  std::string command =
      "curl -sS --max-time 20 -D " + shellQuoted(head) + " -o " + shellQuoted(body) + " -w '%{http_version}'";
  for (const auto& a : args) command += " " + shellQuoted(a);
  command += " " + shellQuoted(url) + " 2>&1";
  CurlResult result;
  CommandOutput run = runCommand(command);
  result.exitCode = run.exitStatus;
  result.output = std::move(run.output);
  // The first block of the head: status line and header fields.
  const std::string text = readFile(head).value_or("");
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string line = text.substr(start, end - start);
    start = end + 2;
    if (first) {
      first = false;
      auto space = line.find(' ');
      if (space != std::string::npos) result.status = std::atoi(line.c_str() + space + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    result.headers.emplace_back(line.substr(0, colon), value);
  }
  result.body = readFile(body).value_or("");
  return result;
}

// Header fields as an end-to-end comparison sees them: names in lower case, sorted;
// without hop-by-hop fields, Date, and what the gateway adds of its own (the
// cross-origin and private-network fields, the cookie domain of the back end).
HeaderList endToEnd(const HeaderList& headers) {
  static const std::vector<std::string> kLeftOut = {
      "connection",   "keep-alive", "proxy-connection",   "transfer-encoding",   "te",
      "trailer",      "upgrade",    "proxy-authenticate", "proxy-authorization", "date",
      "cookie-domain"};
  HeaderList out;
  for (auto [name, value] : headers) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.starts_with("access-control-") ||
        std::find(kLeftOut.begin(), kLeftOut.end(), name) != kLeftOut.end()) {
      continue;
    }
    out.emplace_back(name, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The frame log's lines of the connection ("[id=N]") that received `marker`.
std::vector<std::string> connectionLines(const std::string& log, const std::string& marker) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  std::string id;
  for (const auto& line : lines) {
    if (line.find(marker) != std::string::npos && line.starts_with("[id="))
      id = line.substr(0, line.find(']') + 1);
  }
  std::vector<std::string> out;
  if (id.empty()) return out;
  for (const auto& line : lines) {
    if (line.starts_with(id)) out.push_back(line);
  }
  return out;
}

class Http2BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(docs_.path().empty());
    ::mkdir(docs_.file("api").c_str(), 0755);
    writeFile(docs_.file("api/hello.txt"), "hello over h2\n");
    writeFile(docs_.file("api/big.bin"), randomBytes(4 << 20));
    nghttpd_ = std::make_unique<Nghttpd>(docs_.path(), scratch_.path());
    ASSERT_TRUE(nghttpd_->running()) << nghttpd_->error();
  }

  std::unique_ptr<Gateway> startGateway(const std::string& remoteHost,
                                        std::vector<std::string> environment = {}) {
    GatewayOptions options;
    options.args = [=](int port) { return backendArgs(port, remoteHost, "https"); };
    options.environment = std::move(environment);
    options.environment.push_back("SSL_CERT_FILE=" + kTlsData + "ca.pem");
    std::string error;
    auto gateway = Gateway::start(options, error);
    EXPECT_TRUE(gateway) << error;
    return gateway;
  }

  std::string backendUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nghttpd_->port()) + path;
  }

  TempDir docs_;
  TempDir scratch_;
  std::unique_ptr<Nghttpd> nghttpd_;
};

TEST_F(Http2BackendTest, CurlGetsTheSameAnswersDirectlyAndThroughTheGateway) {
  auto gateway = startGateway("127.0.0.1:" + std::to_string(nghttpd_->port()));
  ASSERT_TRUE(gateway);
  const std::string upload = scratch_.file("upload.bin");
  const std::string uploaded = randomBytes(300 * 1024);
  writeFile(upload, uploaded);

  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"small file", "/api/hello.txt", {}, 200},
      {"4 MiB file", "/api/big.bin", {}, 200},
      {"upload echoed",
       "/api/echo",
       {"--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"},
       200},
      {"missing file", "/api/missing.txt", {}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> direct = c.args;
    direct.insert(direct.begin(), {"--http2", "--cacert", kTlsData + "ca.pem"});
    CurlResult reference = curl(scratch_, direct, backendUrl(c.path));
    ASSERT_EQ(reference.exitCode, 0) << reference.output;
    EXPECT_EQ(reference.output, "2");
    CurlResult through = curl(scratch_, c.args, "http://" + gateway->hostPort() + c.path);
    ASSERT_EQ(through.exitCode, 0) << through.output;

    EXPECT_EQ(reference.status, c.status);
    EXPECT_EQ(through.status, reference.status);
    EXPECT_EQ(endToEnd(through.headers), endToEnd(reference.headers));
    EXPECT_EQ(through.body.size(), reference.body.size());
    EXPECT_TRUE(through.body == reference.body);
  }
  EXPECT_EQ(curl(scratch_, {}, "http://" + gateway->hostPort() + "/api/big.bin").body.size(),
            std::size_t{4} << 20);

  // The upload went on without a declared length: the gateway had read it whole, but
  // sends a body of its own making in the form of unknown length.
  const std::vector<std::string> post =
      connectionLines(nghttpd_->logText(), "recv (stream_id=1) :method: POST");
  ASSERT_FALSE(post.empty());
  // Both posts are logged; the last connection that posted is the gateway's.
  EXPECT_TRUE(std::none_of(post.begin(), post.end(), [](const std::string& l) {
    return l.find("recv (stream_id=1) content-length") != std::string::npos;
  })) << post.front();
  EXPECT_TRUE(std::none_of(post.begin(), post.end(), [](const std::string& l) {
    return l.find("recv (stream_id=1) connection") != std::string::npos;
  }));
  const std::string log = gateway->logText();
  EXPECT_FALSE(findLine(log, {"error"})) << log;
  expectHealthyAndStop(*gateway);
}

TEST_F(Http2BackendTest, TrailersReachTheClient) {
  auto gateway = startGateway("127.0.0.1:" + std::to_string(nghttpd_->port()));
  ASSERT_TRUE(gateway);
  HttpConnection connection(gateway->port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(buildRequest("GET", "/api/hello.txt", gateway->hostPort(), {"Te: trailers"})));
  // The answer's length is unknown to the gateway: chunked, the trailer after the last chunk.
  ASSERT_TRUE(connection.waitForBytes("0\r\nX-Sum: 42\r\n\r\n")) << connection.pending();
  auto response = connection.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Trailer"), "X-Sum");
  EXPECT_EQ(response->body, "hello over h2\n");
  expectHealthyAndStop(*gateway);
}

TEST_F(Http2BackendTest, ReachedThroughAConnectTunnel) {
  // The proxy reaches every name at nghttpd: "backend.test" resolves nowhere else.
  const int backendPort = nghttpd_->port();
  FakeTarget proxy([backendPort](const ReceivedRequest& request, TargetConnection& client) {
    int upstream = connectLoopback(backendPort);
    if (upstream < 0 || !request.requestLine.starts_with("CONNECT ")) {
      client.send(httpAnswer(502));
      if (upstream >= 0) ::close(upstream);
      return;
    }
    client.send("HTTP/1.1 200 Connection established\r\n\r\n");
    relayBytes(client.fd(), upstream, client.takeLeftover());
    ::close(upstream);
  });
  ASSERT_TRUE(proxy.listening()) << proxy.error();
  const std::string backend = "backend.test:" + std::to_string(backendPort);
  auto gateway = startGateway(backend, {"HTTPS_PROXY=http://" + proxy.hostPort()});
  ASSERT_TRUE(gateway);

  CurlResult through = curl(scratch_, {}, "http://" + gateway->hostPort() + "/api/hello.txt");
  ASSERT_EQ(through.exitCode, 0) << through.output;
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body, "hello over h2\n");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine, "CONNECT " + backend + " HTTP/1.1");
  // nghttpd speaks nothing but HTTP/2: the tunnelled connection agreed to it.
  EXPECT_NE(nghttpd_->logText().find(":authority: " + backend), std::string::npos);
  expectHealthyAndStop(*gateway);
}

}  // namespace
}  // namespace gateway_it
