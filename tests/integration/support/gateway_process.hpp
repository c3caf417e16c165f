// Helpers for tests that run the real gateway binary: a scratch directory, the process
// itself, a raw-socket HTTP client and deadline-bounded waits on files.
//
// Every wait here ends at a deadline, so a broken gateway makes a test fail, never hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_it {

using namespace std::chrono_literals;

// Generous enough for a sanitized build on a loaded machine.
inline constexpr std::chrono::milliseconds kDeadline = 20s;

// Returns a TCP port that was free on 127.0.0.1 a moment ago, below the system's range of
// ephemeral ports when there is room, or 0 when none could be had. Another gateway may
// take it before it is used; Gateway::start() retries.
int pickFreePort();

// Waits until 127.0.0.1:`port` accepts connections (a second listener of a gateway, say).
// False at the deadline.
bool waitForPort(int port, std::chrono::milliseconds deadline = kDeadline);

// Returns the whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// A shell command run to its end: its standard output and its exit status (-1 when it
// could not start or did not exit normally). Commands that could wait for ever carry
// their own time limit (curl --max-time, timeout).
struct CommandOutput {
  int exitStatus = -1;
  std::string output;
};
CommandOutput runCommand(const std::string& command);

// Waits until the file at `path` holds content for which `ready` is true. Returns that
// content, or nothing when the deadline passed (the file may not exist yet meanwhile).
std::optional<std::string> waitForFile(const std::string& path,
                                       const std::function<bool(std::string_view)>& ready,
                                       std::chrono::milliseconds deadline = kDeadline);

// Waits until the file at `path` contains `text`.
std::optional<std::string> waitForFileContaining(const std::string& path, std::string_view text,
                                                 std::chrono::milliseconds deadline = kDeadline);

// Returns the first line of `text` (without its newline) that contains every fragment, in
// any order, or nothing.
std::optional<std::string> findLine(std::string_view text, const std::vector<std::string>& fragments);

// Every line of `text` (without its newline) that contains every fragment, in order.
std::vector<std::string> findLines(std::string_view text, const std::vector<std::string>& fragments);

// Whether the gateway under test is the Windows executable (GATEWAY_TEST_BINARY ending in
// ".exe"), run under Wine. Where Windows differs by nature, the checks take its form.
bool testingWindowsExecutable();

// Whether the gateway under test runs through the launcher that refuses io_uring
// (GATEWAY_TEST_LAUNCHER naming no_ring), so that its loops wait on epoll.
bool testingWithoutRings();

// The number of event loops of a running gateway: its threads named "gateway-loop" and
// the main thread, which runs the first loop.
int eventLoopsOf(pid_t pid);

// An absolute path as the gateway under test shows it: as it is, or as Windows programs
// see it under Wine ("Z:\tmp\...").
std::string pathAsShown(const std::string& path);

// The gateway's path as it names itself in the usage text.
std::string gatewayPathAsShown();

// Whether a file of this mode may be read and written by its owner and nobody else: mode
// 0600. Wine keeps a Windows file's access list as its mode: the owner's entry gives
// the owner's and the group's bits, the entry for everyone the others'. There an
// owner-only list is read and write for the owner and nothing for the others.
::testing::AssertionResult ownerOnlyMode(unsigned mode);
::testing::AssertionResult ownerOnlyFile(const std::string& path);

// A fresh directory under /tmp, removed with its content on destruction unless the
// running test has failed (then it is kept, and its path printed, for inspection).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  // `relative` resolved inside the directory.
  std::string file(std::string_view relative) const;

 private:
  std::string path_;
};

// Reads `fd` (the reading end of a pipe or FIFO) and appends what comes to `text` until
// `ready(text)` holds. False when the deadline passed or the stream ended first.
bool readUntil(int fd, std::string& text, const std::function<bool(std::string_view)>& ready,
               std::chrono::milliseconds deadline = kDeadline);

// Descriptors of the caller's that a child gets as its standard output and standard error
// (the writing end of a pipe, say), in place of its files; -1 keeps the file. The caller
// may close them once the child has started.
struct StandardOutputs {
  int stdoutFd = -1;
  int stderrFd = -1;
};

// One child process, of the gateway binary or of another program, started in `workDir`
// with stdin from /dev/null and stdout/stderr captured to "<workDir>/<tag>.stdout" and
// ".stderr" (unless `outputs` says otherwise). The HTTP proxy variables and the gateway's mode variable are
// removed from its environment, so that it runs the same way whatever the caller's shell has set;
// `environment` ("NAME=value" entries) is then added, replacing variables of the same name.
class ChildProcess {
 public:
  // Another program: its path, then its arguments.
  struct Program {
    std::vector<std::string> argv;
  };

  // The gateway binary with `args`, run through `launcher` when one is given.
  ChildProcess(std::string workDir, const std::vector<std::string>& args, std::string tag,
               const std::vector<std::string>& environment = {},
               const std::vector<std::string>& launcher = {}, StandardOutputs outputs = {});
  ChildProcess(std::string workDir, Program program, std::string tag,
               const std::vector<std::string>& environment = {}, StandardOutputs outputs = {});
  // Stops the process if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // True while the process has not exited.
  bool running();
  // Waits for the process to exit. Returns false when it still runs at the deadline.
  bool waitForExit(std::chrono::milliseconds deadline = kDeadline);
  // The exit code once the process has exited by itself; nothing while it runs or when
  // a signal ended it.
  std::optional<int> exitCode() const;
  // SIGTERM, then SIGKILL when it does not exit within a few seconds; reaps it.
  void stop();
  // SIGKILL at once, as a crash would end it; reaps it.
  void kill();

  std::string stdoutText() const;
  std::string stderrText() const;
  std::string stdoutPath() const { return workDir_ + "/" + tag_ + ".stdout"; }
  std::string stderrPath() const { return workDir_ + "/" + tag_ + ".stderr"; }

 private:
  bool reap(bool block);

  std::string workDir_;
  std::string tag_;
  std::string error_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int waitStatus_ = 0;
};

struct CommandResult {
  // Nothing when the process did not exit by itself within the deadline (it is then
  // killed) or was ended by a signal.
  std::optional<int> exitCode;
  std::string stdoutText;
  std::string stderrText;
};

// Runs the gateway with `args` in `workDir` until it exits. A sanitizer's report in its
// stderr fails the test.
CommandResult runGateway(const std::string& workDir, const std::vector<std::string>& args,
                         std::string tag = "command", std::chrono::milliseconds deadline = kDeadline);

struct GatewayOptions {
  // The command-line arguments for the chosen port; "-port N" when unset.
  std::function<std::vector<std::string>(int port)> args;
  // Runs in the fresh working directory before the gateway starts, e.g. to lay down
  // files it will find there.
  std::function<void(const std::string& dir)> prepare;
  // "NAME=value" entries for the gateway's environment, e.g. proxy settings or
  // SSL_CERT_FILE.
  std::vector<std::string> environment;
  // A command that runs the gateway (its path and arguments follow), e.g. prlimit with a
  // low descriptor limit. The gateway itself when empty.
  std::vector<std::string> launcher;
  // Other standard outputs than the files, e.g. a pipe that the test does not read. With
  // standard error elsewhere, start() cannot see that another process took the port
  // first, and fails instead of trying another one.
  StandardOutputs outputs;
};

// A gateway serving on a free port from its own temporary working directory.
class Gateway {
 public:
  // Starts the gateway and waits until it accepts connections on its port. Returns
  // nothing, and says why in `error`, when it exits or does not answer in time. A port
  // taken by someone else in the meantime is replaced by another one.
  static std::unique_ptr<Gateway> start(const GatewayOptions& options, std::string& error);

  // Stops the process if it still runs (it may have been killed) and starts the gateway
  // again in the same directory with the same options, on the same port when it is still
  // free. Returns false, and says why in `error`, when the new one does not serve. The
  // stderr of the previous runs is kept in previousStderr().
  bool restart(std::string& error);

  int port() const { return port_; }
  // "127.0.0.1:PORT", the usual Host value.
  std::string hostPort() const;
  const std::string& dir() const { return dir_->path(); }
  std::string file(std::string_view relative) const { return dir_->file(relative); }
  std::string logPath() const { return file("logs/route.log"); }
  std::string logText() const;
  ChildProcess& process() { return *process_; }
  // What the processes before the last restart wrote to stderr, one after the other.
  const std::string& previousStderr() const { return previousStderr_; }

  // Waits until its log or its stdout contains `text`.
  std::optional<std::string> waitForLog(std::string_view text) const;
  std::optional<std::string> waitForStdout(std::string_view text) const;

 private:
  Gateway() = default;

  // Spawns the process in dir_ on port_ and waits until it accepts connections. On
  // failure, `portTaken` says whether another process held the port.
  bool launch(std::string& error, bool& portTaken);

  GatewayOptions options_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::string previousStderr_;
  // Declared after the directory so that the process stops before the directory goes.
  std::unique_ptr<ChildProcess> process_;
};

// Headers in the order received, duplicates kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string version;  // e.g. "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;

  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header `name`, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
  // Sorted names of the headers that begin with "Access-Control-".
  std::vector<std::string> accessControlHeaderNames() const;
};

// The status of an answer, or 0 when there was none.
inline int statusOf(const std::optional<HttpResponse>& response) { return response ? response->status : 0; }

// The "msg" of a JSON error answer, or nothing when the body is not such an object.
std::optional<std::string> errorMessage(const std::string& body);

// A raw TCP connection that sends bytes exactly as given and reads answers with a small
// HTTP/1.x reader. Every read and write is bounded by `deadline`.
class HttpConnection {
 public:
  // Connects to `address` (an IPv4 or IPv6 literal) on `port`. Check connected().
  explicit HttpConnection(int port, std::string address = "127.0.0.1",
                          std::chrono::milliseconds deadline = kDeadline);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // What went wrong in the last failed call.
  const std::string& error() const { return error_; }

  // Sends all of `bytes`. False when the peer closed or reset the connection first.
  bool send(std::string_view bytes);
  // Reads one answer: the status line, the headers, and the body framed by chunked
  // encoding, Content-Length, or the end of the connection. `toHead` says the request was
  // HEAD, whose answer has no body whatever its headers say.
  std::optional<HttpResponse> read(bool toHead = false);
  // Waits for the peer to close the connection. True when it did with no further bytes;
  // false when bytes arrived or the deadline passed.
  bool waitForPeerClose();
  // Reads until the bytes received and not yet taken by read() contain `text`, and
  // consumes nothing: a later read() parses them. For answers that arrive piece by piece.
  bool waitForBytes(std::string_view text);
  // The bytes received and not yet taken by read(): after a failed read(), what arrived
  // of the answer.
  const std::string& pending() const { return buffer_; }

 private:
  // Reads what is available into buffer_. False at the end of the stream, on an error
  // or at the deadline.
  bool fill(std::chrono::steady_clock::time_point until);
  bool readBody(HttpResponse& response, std::size_t bodyStart, std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::chrono::milliseconds deadline_;
  std::string buffer_;
  bool eof_ = false;
  std::string error_;
};

// "METHOD target HTTP/1.1", a Host line, each of `headers` ("Name: value"), a
// Content-Length when `body` is not empty, the blank line and the body.
std::string buildRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<std::string>& headers = {}, std::string_view body = {});

// Sends `request` on a new connection and reads one answer.
std::optional<HttpResponse> exchange(int port, std::string_view request, bool toHead = false);

// What a sanitizer reported in `stderrText` (a process's stderr), from the first report
// on; nothing when there is none. A sanitized gateway that halts on its first report
// (ThreadSanitizer with halt_on_error=1, AddressSanitizer) ends with it.
std::optional<std::string> sanitizerReport(std::string_view stderrText);

// Checks that the gateway is still alive, stops it, and checks that no sanitizer reported
// anything in its stderr (of this run and of the runs before its restarts).
void expectHealthyAndStop(Gateway& gateway);

// Starts a gateway for each test and, at the end, checks that it is still alive and that
// no sanitizer reported anything in its stderr.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // How the gateway is started; the default serves on a free port with no other option.
  virtual GatewayOptions gatewayOptions() const { return {}; }

  Gateway& gateway() { return *gateway_; }
  int port() const { return gateway_->port(); }
  // A request to this gateway on a new connection, with Host "127.0.0.1:PORT".
  std::optional<HttpResponse> request(std::string_view method, std::string_view target,
                                      const std::vector<std::string>& headers = {},
                                      std::string_view body = {});

 private:
  std::unique_ptr<Gateway> gateway_;
};

}  // namespace gateway_it
