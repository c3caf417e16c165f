/*
 * Starts the gateway executable as a child process, talks HTTP/1.1 to it over loopback sockets and
 * collects its output and exit status for the tests. GatewayTest::SetUp calls Gateway::start,
 * which picks a port, spawns a ChildProcess and probes the port until a connection is accepted;
 * TearDown stops the child and fails the test if it had exited early or a sanitizer reported.
 * HttpConnection parses answers out of one receive buffer, and bytes beyond an answer stay there
 * for the next read. The child's output goes to files unless the test passes descriptors, so waits
 * on output poll those files. A wait with a deadline turns it into one point in time at the start,
 * so retries and partial reads share a single budget.
 */
#include "gateway_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "fake_target.hpp"
#include "platform/http/mode.hpp"

// POSIX leaves this declaration to the program; childEnvironment walks the array up to its null
// entry.
extern char** environ;

namespace gateway_it {
namespace {

using Clock = std::chrono::steady_clock;

// Polling interval of the waits that have no event to block on (a child's exit, a file's
// content, a port that starts to accept).
constexpr auto kPollInterval = 5ms;

// Reads errno at the time of the call, so it must run before anything that may overwrite errno,
// such as the close() in connectTo.
std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Clamped at zero because poll() takes a negative timeout as "wait forever". Fractions of a
// millisecond are cut off, so 0.6 ms left becomes 0 and poll() only looks once.
int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned char
  // where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The caller's environment minus what would make the gateway behave differently from one
// run to the next: proxy settings (forwarding would go through them), the mode variable
// (it silences the development notices some tests read) and the opening to the network.
std::vector<std::string> childEnvironment(const std::vector<std::string>& added) {
  const std::string modeVariable(platform::http::kModeEnvironmentVariable);
  const std::vector<std::string> dropped = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",          "https_proxy",
                                            "NO_PROXY",   "no_proxy",   "GATEWAY_ALLOW_REMOTE", modeVariable};
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives npos here, and substr then takes the whole entry as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) out.emplace_back(entry);
  }
  // Added entries go in after the filter, so a test can still set a dropped variable, for example
  // GATEWAY_ALLOW_REMOTE, on purpose. An added name replaces the inherited one, and when two added
  // entries share a name the later one wins.
  for (const auto& entry : added) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    std::erase_if(out, [name](const std::string& kept) {
      return std::string_view(kept).substr(0, kept.find('=')) == name;
    });
    out.push_back(entry);
  }
  return out;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the strings
// themselves, so the vector must outlive the result and stay unchanged while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Connects to `address`:`port` without blocking past `until`. Returns the descriptor,
// non-blocking, or -1 with `error` set.
int connectTo(const std::string& address, int port, Clock::time_point until, std::string& error) {
  addrinfo hints{};
  // Numeric address and port only: no name lookup takes place, which could otherwise block past
  // the deadline. The socket's family comes from the result, so an IPv6 literal works as well as
  // an IPv4 one.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = "getaddrinfo " + address + ": " + ::gai_strerror(rc);
    return -1;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("socket");
    ::freeaddrinfo(found);
    return -1;
  }
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  // A non-blocking connect goes on in the background. The socket turns writable when the attempt
  // has ended, whether it succeeded or failed, and SO_ERROR tells which.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(until)) == 1) {
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      // Put into errno so that the shared failure branch below can report it through errnoText.
      errno = soError;
      rc = soError == 0 ? 0 : -1;
    } else {
      // rc is still -1 from connect(), so this ends in the failure branch as a timeout.
      errno = ETIMEDOUT;
    }
  }
  if (rc != 0) {
    error = errnoText("connect " + address + ":" + service);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Whether `port` can be bound on 127.0.0.1 right now.
bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int pickFreePort() {
  // Below the system's range of ephemeral ports. A port from that range, once let go, may
  // go to any socket bound to port 0 (a fake target of a test running beside this one)
  // before the gateway binds it; the gateway then exits, but the start-up probe and the
  // test's requests would already have reached that other socket.
  constexpr int kFirst = 10000;
  // The default stands when the file cannot be opened. Only the first of the file's two numbers,
  // the low end of the range, is read.
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  // With the default of 32768 the draw covers 10000 to 32767. If the range starts at 1024, say,
  // there is nothing below it to draw from and the code after the loop takes over.
  if (ephemeralLow > kFirst + 1000) {
    // Seeded from random_device so that test processes running side by side try different ports
    // instead of colliding on the same sequence.
    thread_local std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = kFirst + static_cast<int>(random() % static_cast<unsigned>(ephemeralLow - kFirst));
      if (bindable(port)) return port;
    }
  }
  // No room below the range: any free port, as the system hands them out.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stays 0 when bind or getsockname fails, and callers take 0 as "no port found".
  int port = 0;
  // Binding to port 0 lets the system choose; getsockname then tells which port it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The command line goes to the shell, and only its standard output is captured. The pipe is read
// to its end before pclose() waits, so a command with much output cannot stall on a full pipe.
// There is no deadline: the call lasts as long as the command keeps its output open.
CommandOutput runCommand(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.output.append(chunk, n);
  const int status = ::pclose(pipe);
  // exitStatus keeps its initial value when the shell was ended by a signal or its status could
  // not be fetched.
  if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // For an empty file this inserts nothing and sets failbit on the stream, but str() still returns
  // an empty string. An empty file thus differs from one that cannot be opened, which gives
  // nullopt.
  out << in.rdbuf();
  return std::move(out).str();
}

// Reads the whole file again on each round, so the predicate sees the content from its start and
// must not count on seeing only new text. A missing file means "not yet", since the child may
// create it later. The content is checked before the clock, so even a zero deadline gets one look.
std::optional<std::string> waitForFile(const std::string& path,
                                       const std::function<bool(std::string_view)>& ready,
                                       std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    auto content = readFile(path);
    if (content && ready(*content)) return content;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::optional<std::string> waitForFileContaining(const std::string& path, std::string_view text,
                                                 std::chrono::milliseconds deadline) {
  return waitForFile(
      path, [text](std::string_view content) { return content.find(text) != content.npos; }, deadline);
}

std::optional<std::string> findLine(std::string_view text, const std::vector<std::string>& fragments) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The min covers a last line without a newline. For "a\nb" the first round removes 2
    // characters; in the second the line is "b", size + 1 is 2, but only 1 character is left.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    // The fragments may occur in any order and may overlap. An empty list matches the first line.
    bool all = std::all_of(fragments.begin(), fragments.end(),
                           [line](const std::string& f) { return line.find(f) != line.npos; });
    if (all) return std::string(line);
  }
  return std::nullopt;
}

std::vector<std::string> findLines(std::string_view text, const std::vector<std::string>& fragments) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    bool all = std::all_of(fragments.begin(), fragments.end(),
                           [line](const std::string& f) { return line.find(f) != line.npos; });
    if (all) out.emplace_back(line);
  }
  return out;
}

// The predicate is tested before the first read, so text that already satisfies it returns true
// without touching the descriptor. On failure the bytes read so far stay in text, where a test can
// print them.
bool readUntil(int fd, std::string& text, const std::function<bool(std::string_view)>& ready,
               std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!ready(text)) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in poll() rather than in read() keeps a blocking descriptor, such as a pipe, from
    // holding the call past the deadline.
    const int polled = ::poll(&p, 1, remainingMs(until));
    if (polled == 0) return false;
    if (polled < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    char chunk[64 * 1024];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) return ready(text);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array. On failure
  // path_ stays empty, which the destructor and Gateway::start check.
  char pattern[] = "/tmp/gateway-it-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The directory of a failed test is kept so that its logs can be read. Failures must therefore
  // be recorded before this object is destroyed.
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "[gateway-it] kept working directory %s\n", path_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

bool testingWindowsExecutable() {
  const char* binary = std::getenv("GATEWAY_TEST_BINARY");
  return binary != nullptr && std::string_view(binary).ends_with(".exe");
}

bool testingWithoutRings() {
  const char* launcher = std::getenv("GATEWAY_TEST_LAUNCHER");
  // Only the last path component counts: /x/no_ring matches, /x/no_ring.sh does not.
  return launcher != nullptr && std::filesystem::path(launcher).filename() == "no_ring";
}

// Returns one plus the number of threads named gateway-loop. The kernel ends comm with a newline,
// hence the one in the comparison, and the name fits its limit of 15 characters. A thread that
// ends during the scan reads as empty and is not counted; if the task directory cannot be opened
// the result is 1.
int eventLoopsOf(pid_t pid) {
  int loops = 1;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = readFile(task.path().string() + "/comm").value_or("");
    if (name == "gateway-loop\n") ++loops;
  }
  return loops;
}

std::string pathAsShown(const std::string& path) {
  if (!testingWindowsExecutable()) return path;
  // Wine's drive Z: is the root of this system.
  std::string out = "Z:" + path;
  // For example, /tmp/a/b.txt becomes Z:\tmp\a\b.txt.
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string gatewayPathAsShown() {
  const char* binary = std::getenv("GATEWAY_TEST_BINARY");
  // An empty variable counts as unset, as in gatewayProgram; the two must choose the same binary.
  if (binary == nullptr || *binary == '\0') return GATEWAY_BINARY;
  return pathAsShown(std::filesystem::absolute(binary).string());
}

::testing::AssertionResult ownerOnlyMode(unsigned mode) {
  // The strict mask takes in the set-user-ID, set-group-ID and sticky bits, so 04600 is refused.
  // The Windows mask leaves out the group bits: 0640 & 0607 is 0600 and passes, while 0604 does
  // not. Both masks strip the file type bits that st_mode carries.
  const bool ownerOnly = testingWindowsExecutable() ? (mode & 0607) == 0600 : (mode & 07777) == 0600;
  if (ownerOnly) return ::testing::AssertionSuccess();
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
  return ::testing::AssertionFailure() << "mode " << octal << " is not its owner's alone";
}

::testing::AssertionResult ownerOnlyFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
  return ownerOnlyMode(info.st_mode);
}

namespace {

// The gateway under test: the binary of this build, or GATEWAY_TEST_BINARY (the Windows
// executable, say) started through GATEWAY_TEST_LAUNCHER (wine).
ChildProcess::Program gatewayProgram(const std::vector<std::string>& args,
                                     const std::vector<std::string>& launcher) {
  // The order matters because each program starts the next: the test's own launcher words, then
  // GATEWAY_TEST_LAUNCHER, then the gateway binary, then its arguments. With wine as the launcher,
  // that ends in "wine gateway.exe -port 10500".
  ChildProcess::Program program{launcher};
  const char* binary = std::getenv("GATEWAY_TEST_BINARY");
  const char* through = std::getenv("GATEWAY_TEST_LAUNCHER");
  if (through != nullptr && *through != '\0') program.argv.push_back(through);
  program.argv.push_back(binary != nullptr && *binary != '\0' ? binary : GATEWAY_BINARY);
  program.argv.insert(program.argv.end(), args.begin(), args.end());
  return program;
}

// The Windows executable takes its temporary directory from TMP, which Wine sets from its
// registry whatever the environment says; the Wine prefix that scripts/test-windows.sh
// makes has TMP and TEMP there read GATEWAY_TEST_TMP. A test's TMPDIR goes there, not
// to Wine, which would move its own server's directory with it.
std::vector<std::string> gatewayEnvironment(std::vector<std::string> environment) {
  if (!testingWindowsExecutable()) return environment;
  std::string temporary = pathAsShown("/tmp");
  // Takes TMPDIR entries out and keeps the value of the last one; 7 is the length of "TMPDIR=".
  // TMPDIR=/tmp/x thus becomes GATEWAY_TEST_TMP=Z:\tmp\x, and without a TMPDIR entry the value is
  // Z:\tmp.
  std::erase_if(environment, [&temporary](const std::string& entry) {
    if (!entry.starts_with("TMPDIR=")) return false;
    temporary = pathAsShown(entry.substr(7));
    return true;
  });
  environment.push_back("GATEWAY_TEST_TMP=" + temporary);
  return environment;
}

}  // namespace

ChildProcess::ChildProcess(std::string workDir, const std::vector<std::string>& args, std::string tag,
                           const std::vector<std::string>& environment,
                           const std::vector<std::string>& launcher, StandardOutputs outputs)
    : ChildProcess(std::move(workDir), gatewayProgram(args, launcher), std::move(tag),
                   gatewayEnvironment(environment), outputs) {}

ChildProcess::ChildProcess(std::string workDir, Program program, std::string tag,
                           const std::vector<std::string>& environment, StandardOutputs outputs)
    : workDir_(std::move(workDir)), tag_(std::move(tag)) {
  std::vector<std::string>& argv = program.argv;
  std::vector<std::string> env = childEnvironment(environment);
  // Both arrays point into argv and env, so neither vector may change until posix_spawn has
  // returned.
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  const std::string out = stdoutPath();
  const std::string err = stderrPath();

  // The child carries out these actions in the order they are added, and the order counts. The
  // output files are opened before the change of directory, so their paths resolve against this
  // process's directory. The caller's descriptors are duplicated onto 1 and 2 before closefrom
  // drops the originals.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputs.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputs.stdoutFd, STDOUT_FILENO);
  } else {
    // O_TRUNC makes a later child that is given the same path start with an empty file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (outputs.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outputs.stderrFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addchdir_np(&actions, workDir_.c_str());
  // Nothing else of this process (a log of the test runner, a pipe another thread has
  // open) reaches the child: the descriptors a test counts in it are its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with default signal handling whatever this process has changed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A signal mask survives exec. With an empty one, a SIGTERM from stop() reaches the child even
  // if the spawning thread had it blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so a test runner that ignores SIGPIPE would
  // otherwise pass that on to the child.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // There is no search in PATH, and a relative argv[0] would be looked up from workDir_, since the
  // change of directory comes first; an absolute path avoids both.
  int rc =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) and not
  // errnoText.
  if (rc != 0) {
    error_ = "posix_spawn " + argv[0] + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

// Collects the exit status once and remembers it. After a successful waitpid the system may give
// the pid to another process, so reaped_ keeps later calls from using it again. Without block, a
// child that is still running makes waitpid return 0 and this returns false.
bool ChildProcess::reap(bool block) {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  for (;;) {
    pid_t r = ::waitpid(pid_, &waitStatus_, block ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// Not a pure query: a child found to have ended is reaped here, after which exitCode() can answer.
bool ChildProcess::running() { return started() && !reap(false); }

bool ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
  if (!started()) return false;
  const auto until = Clock::now() + deadline;
  while (!reap(false)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Has a value only after running(), waitForExit(), stop() or kill() has reaped the child, and only
// if it exited by itself; a child ended by a signal gives nullopt.
std::optional<int> ChildProcess::exitCode() const {
  if (!reaped_ || !WIFEXITED(waitStatus_)) return std::nullopt;
  return WEXITSTATUS(waitStatus_);
}

void ChildProcess::stop() {
  // Does nothing for a child that never started or has ended, so the destructor can call it after
  // an explicit stop. A child not yet reaped keeps its pid reserved, so the signals below cannot
  // hit an unrelated process.
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (waitForExit(5s)) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait is enough here.
  reap(true);
}

// Gives the child no chance to shut down in order. The global kill needs its :: because this
// member hides it.
void ChildProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string ChildProcess::stdoutText() const { return readFile(stdoutPath()).value_or(""); }
std::string ChildProcess::stderrText() const { return readFile(stderrPath()).value_or(""); }

CommandResult runGateway(const std::string& workDir, const std::vector<std::string>& args, std::string tag,
                         std::chrono::milliseconds deadline) {
  ChildProcess child(workDir, args, std::move(tag));
  CommandResult result;
  if (!child.started()) {
    result.stderrText = child.error();
    return result;
  }
  // Either way the child has been reaped before its status and output are read. If it had to be
  // stopped, exitCode holds a status when it exited on SIGTERM and nothing when a signal ended it.
  if (!child.waitForExit(deadline)) child.stop();
  result.exitCode = child.exitCode();
  result.stdoutText = child.stdoutText();
  result.stderrText = child.stderrText();
  if (auto report = sanitizerReport(result.stderrText))
    ADD_FAILURE() << "a sanitizer reported in the gateway:\n" << *report;
  return result;
}

// Only a port lost to someone else is retried; any other failure returns at once with its message
// in error. Each attempt uses a new directory and a new port.
std::unique_ptr<Gateway> Gateway::start(const GatewayOptions& options, std::string& error) {
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::unique_ptr<Gateway> gateway(new Gateway);
    gateway->options_ = options;
    gateway->dir_ = std::make_unique<TempDir>();
    if (gateway->dir().empty()) {
      error = errnoText("mkdtemp");
      return nullptr;
    }
    gateway->port_ = pickFreePort();
    if (gateway->port_ == 0) {
      error = "no free TCP port";
      return nullptr;
    }
    // Runs before the launch, so files it writes are there when the gateway starts. It runs once
    // per attempt, each time with another directory, and must not rely on being called only once.
    if (options.prepare) options.prepare(gateway->dir());
    bool portTaken = false;
    if (gateway->launch(error, portTaken)) return gateway;
    if (!portTaken) return nullptr;
  }
  return nullptr;
}

// Keeps the directory, so files the previous process left there are still present. The port is
// kept where possible but may change, so callers should ask for it again afterwards.
bool Gateway::restart(std::string& error) {
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (process_) {
      process_->stop();
      // Kept because stderrText() belongs to the process object dropped next; expectHealthyAndStop
      // searches this text for sanitizer reports too. A failed attempt of this loop is added in
      // the same way on the next round.
      previousStderr_ += process_->stderrText();
      process_.reset();
      // Under Wine the system's server holds a dead process's sockets a moment longer: a
      // connection made meanwhile reaches the old listener, which then resets it. The
      // next gateway starts once the port refuses connections.
      const auto until = Clock::now() + kDeadline;
      for (int fd; (fd = connectLoopback(port_)) >= 0 && Clock::now() < until;) {
        ::close(fd);
        std::this_thread::sleep_for(kPollInterval);
      }
    }
    bool portTaken = false;
    if (launch(error, portTaken)) return true;
    if (!portTaken) return false;
    // The old port went to someone else while no gateway held it.
    port_ = pickFreePort();
    if (port_ == 0) {
      error = "no free TCP port";
      return false;
    }
  }
  return false;
}

bool Gateway::launch(std::string& error, bool& portTaken) {
  portTaken = false;
  std::vector<std::string> args =
      options_.args ? options_.args(port_) : std::vector<std::string>{"-port", std::to_string(port_)};
  process_ = std::make_unique<ChildProcess>(dir(), args, "gateway", options_.environment, options_.launcher,
                                            options_.outputs);
  ChildProcess& process = *process_;
  if (!process.started()) {
    error = process.error();
    return false;
  }
  const auto until = Clock::now() + kDeadline;
  for (;;) {
    // Checked ahead of each probe: once the child has gone, whatever accepts on the port is not
    // this gateway.
    if (!process.running()) {
      std::string stderrText = process.stderrText();
      // Someone took the port between the pick and the gateway's bind.
      portTaken = stderrText.find("address already in use") != std::string::npos;
      error = "the gateway exited before it served; stderr:\n" + stderrText;
      return false;
    }
    std::string connectError;
    int fd = connectTo("127.0.0.1", port_, until, connectError);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (Clock::now() >= until) {
      error = "the gateway did not accept connections in time: " + connectError;
      return false;
    }
    // A refused connection returns at once, so without this pause the loop would spin while the
    // gateway starts.
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string Gateway::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// Any listener on the port satisfies this; it does not tell which process accepted. The probe
// connection is closed without sending anything.
bool waitForPort(int port, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    std::string ignored;
    const int fd = connectTo("127.0.0.1", port, until, ignored);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A missing log and an empty one both give an empty string.
std::string Gateway::logText() const { return readFile(logPath()).value_or(""); }

std::optional<std::string> Gateway::waitForLog(std::string_view text) const {
  return waitForFileContaining(logPath(), text);
}

// Looks at the file, so it finds nothing new when the options sent the child's stdout to a
// descriptor.
std::optional<std::string> Gateway::waitForStdout(std::string_view text) const {
  return waitForFileContaining(process_->stdoutPath(), text);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

std::vector<std::string> HttpResponse::accessControlHeaderNames() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    // Matches the case as written, unlike header(). The names are sorted so that tests can compare
    // them whatever their order on the wire, and a header sent twice is listed twice.
    if (n.starts_with("Access-Control-")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

HttpConnection::HttpConnection(int port, std::string address, std::chrono::milliseconds deadline)
    : deadline_(deadline) {
  // Failure does not throw: fd_ becomes -1 and error_ holds the reason, so callers check
  // connected() before they send.
  fd_ = connectTo(address, port, Clock::now() + deadline_, error_);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view bytes) {
  const auto until = Clock::now() + deadline_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the whole test runner.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Zero means the deadline has passed. An interrupted poll returns -1 and simply leads to
      // another send attempt.
      if (::poll(&p, 1, remainingMs(until)) == 0) {
        error_ = "send: deadline passed with " + std::to_string(bytes.size()) + " bytes unsent";
        return false;
      }
      continue;
    }
    error_ = errnoText("send");
    return false;
  }
  return true;
}

// Appends whatever one recv delivers, at least one byte, or returns false with error_ set. Callers
// loop until the buffer holds what they need.
bool HttpConnection::fill(Clock::time_point until) {
  if (eof_) {
    error_ = "the connection was closed";
    return false;
  }
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(until));
    if (ready == 0) {
      error_ = "read: deadline passed";
      return false;
    }
    // An interrupted poll falls through to recv, which does not block on this socket: it takes
    // what is there or reports EAGAIN and the loop goes on.
    if (ready < 0 && errno != EINTR) {
      error_ = errnoText("poll");
      return false;
    }
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // A reset ends the stream just as an orderly close does, so both set eof_ and only the message
    // differs.
    if (n == 0 || errno == ECONNRESET) {
      eof_ = true;
      error_ = n == 0 ? "the connection was closed" : "the connection was reset";
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = errnoText("recv");
      return false;
    }
  }
}

// Takes exactly one answer off the front of buffer_, so answers to pipelined requests can be read
// one call at a time. The deadline covers head and body together.
std::optional<HttpResponse> HttpConnection::read(bool toHead) {
  const auto until = Clock::now() + deadline_;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) {
      error_ += " before a complete answer head (got " + std::to_string(buffer_.size()) + " bytes)";
      return std::nullopt;
    }
  }

  HttpResponse response;
  // A view into buffer_, valid only until the buffer changes. What is needed from it is copied
  // into response before the erase below or readBody, which appends to the buffer.
  std::string_view head(buffer_.data(), headEnd);
  std::string_view statusLine = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/") || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    error_ = "malformed status line: " + std::string(statusLine);
    return std::nullopt;
  }
  // In "HTTP/1.1 200 OK" the version is characters 0 to 7, the status 9 to 11 and the reason
  // starts at 13. The reason may be missing, as in "HTTP/1.1 200".
  response.version = std::string(statusLine.substr(0, 8));
  response.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  if (statusLine.size() > 13) response.reason = std::string(statusLine.substr(13));

  std::string_view rest = head.substr(std::min(head.size(), statusLine.size() + 2));
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find("\r\n"));
    // The min covers the last line, whose CRLF belongs to the separator and is not part of head.
    rest.remove_prefix(std::min(rest.size(), line.size() + 2));
    auto colon = line.find(':');
    // A line without a colon, which includes most folded continuation lines, or one with an empty
    // name fails the read instead of being skipped.
    if (colon == std::string_view::npos || colon == 0) {
      error_ = "malformed header line: " + std::string(line);
      return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  const int status = response.status;
  // These answers end at the blank line whatever length their headers announce; waiting for a body
  // would run into the deadline. An interim 1xx is returned by itself, and the final answer comes
  // from the next read().
  if (toHead || status / 100 == 1 || status == 204 || status == 304) {
    buffer_.erase(0, headEnd + 4);
    return response;
  }
  if (!readBody(response, headEnd + 4, until)) return std::nullopt;
  return response;
}

bool HttpConnection::readBody(HttpResponse& response, std::size_t bodyStart, Clock::time_point until) {
  // size is the total length buffer_ must reach, counted from its start, not a number of further
  // bytes.
  auto need = [&](std::size_t size) {
    while (buffer_.size() < size) {
      if (!fill(until)) {
        error_ += " in the middle of a body";
        return false;
      }
    }
    return true;
  };
  // The chunked coding is tested first because HTTP/1.1 lets it override a Content-Length.
  if (auto te = response.header("Transfer-Encoding"); te && te->find("chunked") != te->npos) {
    std::size_t pos = bodyStart;
    // With "5\r\nhello\r\n0\r\n\r\n" at position 0, the size line ends at 1 and pos becomes 3. The
    // loop then needs 3 + 5 + 2 = 10 bytes, finds the CRLF at 8 and moves to 10. The zero chunk
    // moves pos to 13, and the blank line after it leaves pos at 15, the end of the answer.
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", pos)) == std::string::npos) {
        // Asks for one more byte than there is, which makes fill() run once and take whatever has
        // arrived.
        if (!need(buffer_.size() + 1)) return false;
      }
      std::string sizeText = buffer_.substr(pos, lineEnd - pos);
      char* end = nullptr;
      unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
      // At least one hexadecimal digit is required, and only a chunk extension may follow: "5;x=1"
      // gives 5, "5x" is refused.
      if (end == sizeText.c_str() || (*end != '\0' && *end != ';')) {
        error_ = "malformed chunk size line: " + sizeText;
        return false;
      }
      pos = lineEnd + 2;
      if (size == 0) break;
      if (!need(pos + size + 2)) return false;
      if (buffer_.compare(pos + size, 2, "\r\n") != 0) {
        error_ = "chunk not followed by CRLF";
        return false;
      }
      response.body.append(buffer_, pos, size);
      pos += size + 2;
    }
    // Trailer fields up to the blank line.
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n", pos)) == std::string::npos) {
        if (!need(buffer_.size() + 1)) return false;
      }
      bool blank = lineEnd == pos;
      // Trailer fields are stepped over and not added to the response's headers.
      pos = lineEnd + 2;
      if (blank) break;
    }
    buffer_.erase(0, pos);
    return true;
  }
  if (auto length = response.header("Content-Length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    // With the body starting at 40 and a length of 5, this waits for 45 bytes; any beyond them
    // belong to the next answer and stay in the buffer.
    if (!need(bodyStart + size)) return false;
    response.body = buffer_.substr(bodyStart, size);
    buffer_.erase(0, bodyStart + size);
    return true;
  }
  // Delimited by the end of the connection.
  while (fill(until)) {
  }
  // fill() also returns false at the deadline. Only the end of the stream completes a body of this
  // kind, so a timeout is a failure.
  if (!eof_) return false;
  response.body = buffer_.substr(bodyStart);
  buffer_.clear();
  return true;
}

// Consumes nothing: the bytes stay in buffer_, and read() can still parse them afterwards.
bool HttpConnection::waitForBytes(std::string_view text) {
  const auto until = Clock::now() + deadline_;
  while (buffer_.find(text) == std::string::npos) {
    if (!fill(until)) {
      error_ += " before \"" + std::string(text) + "\" arrived";
      return false;
    }
  }
  return true;
}

bool HttpConnection::waitForPeerClose() {
  // Meant for a connection whose answers have all been read; leftover bytes fail the check before
  // any waiting starts.
  if (!buffer_.empty()) {
    error_ = "unread bytes: " + buffer_;
    return false;
  }
  const auto until = Clock::now() + deadline_;
  if (fill(until)) {
    error_ = "unexpected bytes: " + buffer_;
    return false;
  }
  // Separates the ways fill() can fail: a close or a reset gives true, a passed deadline or a
  // socket error gives false.
  return eof_;
}

std::string buildRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<std::string>& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  // Each entry is a full "Name: value" without its CRLF and is copied unchecked, so a test can
  // send duplicate or odd headers.
  for (const auto& h : headers) out.append(h).append("\r\n");
  // An empty body gets no Content-Length, so a test that wants "Content-Length: 0" passes it in
  // headers.
  if (!body.empty()) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

// Opens a connection for this one request and closes it on return. Failures are recorded as
// non-fatal, so the caller must check the result before using it.
std::optional<HttpResponse> exchange(int port, std::string_view request, bool toHead) {
  HttpConnection connection(port);
  if (!connection.connected() || !connection.send(request)) {
    ADD_FAILURE() << "cannot send the request: " << connection.error();
    return std::nullopt;
  }
  auto response = connection.read(toHead);
  if (!response) ADD_FAILURE() << "no answer: " << connection.error();
  return response;
}

void GatewayTest::SetUp() {
  std::string error;
  gateway_ = Gateway::start(gatewayOptions(), error);
  ASSERT_TRUE(gateway_) << error;
}

std::optional<std::string> sanitizerReport(std::string_view stderrText) {
  // "WARNING: ThreadSanitizer: data race", "ERROR: AddressSanitizer: ...", and
  // UndefinedBehaviorSanitizer's "file:line:column: runtime error: ...".
  std::size_t at = std::string_view::npos;
  // npos is the largest size_t, so min yields the earliest marker found and stays npos when
  // neither occurs.
  for (std::string_view marker : {"Sanitizer", "runtime error:"}) at = std::min(at, stderrText.find(marker));
  if (at == std::string_view::npos) return std::nullopt;
  // Goes back to the start of the marker's line, so the report keeps its prefix, and runs on to
  // the end of the text with the stack traces that follow.
  const std::size_t lineStart = stderrText.rfind('\n', at);
  return std::string(stderrText.substr(lineStart == std::string_view::npos ? 0 : lineStart + 1));
}

void expectHealthyAndStop(Gateway& gateway) {
  ChildProcess& process = gateway.process();
  // Must be asked before stop(), after which an early exit could no longer be told from the
  // requested one.
  const bool ranToTheEnd = process.running();
  process.stop();
  // Read only once the process has ended, because some reports, such as those on leaks, are
  // written at exit.
  const std::string stderrText = gateway.previousStderr() + process.stderrText();
  const auto report = sanitizerReport(stderrText);
  if (!ranToTheEnd) {
    const auto code = process.exitCode();
    ADD_FAILURE() << "the gateway exited during the test ("
                  << (code ? "status " + std::to_string(*code) : std::string("ended by a signal")) << ")"
                  << (report ? std::string() : "; stderr:\n" + stderrText);
  }
  if (report) ADD_FAILURE() << "a sanitizer reported in the gateway:\n" << *report;
}

void GatewayTest::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when there is no gateway to
  // check.
  if (!gateway_) return;
  expectHealthyAndStop(*gateway_);
  // Comes after the checks, because the working directory is kept only if a failure has been
  // recorded by the time it is destroyed.
  gateway_.reset();
}

std::optional<HttpResponse> GatewayTest::request(std::string_view method, std::string_view target,
                                                 const std::vector<std::string>& headers,
                                                 std::string_view body) {
  return exchange(port(), buildRequest(method, target, gateway_->hostPort(), headers, body),
                  method == "HEAD");
}

// Gives the text for {"msg":"text"}. Invalid JSON, a value that is not an object, and a msg that
// is missing or not a string all give nullopt; the error_code overload keeps parse errors from
// throwing.
std::optional<std::string> errorMessage(const std::string& body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* msg = value.as_object().if_contains("msg");
  if (msg == nullptr || !msg->is_string()) return std::nullopt;
  return std::string(msg->as_string());
}

}  // namespace gateway_it
