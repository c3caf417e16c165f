// What the process makes of the machine and of how it was started: as many serving loops
// as it may use CPUs (its affinity, its control group's CPU quota), and standard
// descriptors it was started without opened on /dev/null.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_target.hpp"
#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

// The CPUs this test may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  }
  return out;
}

struct Threads {
  int total = 0;
  // Those named as the serving loops that run beside the main thread's.
  int loops = 0;
};

Threads threadsOf(pid_t pid) {
  Threads t;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    ++t.total;
    if (name == "gateway-loop") ++t.loops;
  }
  return t;
}

// Checks that the gateway serves on `loops` loops: the main thread's and `loops` - 1 of
// its own. Every thread exists once the gateway answers; each names itself as it starts.
void expectServingLoops(Gateway& gateway, int loops) {
  ASSERT_EQ(statusOf(exchange(gateway.port(), buildRequest("GET", "/quorvel/health", gateway.hostPort()))),
            200);
  const pid_t pid = gateway.process().pid();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  Threads t;
  while ((t = threadsOf(pid)).loops < loops - 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.loops + 1, loops);
  // Beside the loops, a thread or two of other work at most (none before a cookie comes).
  EXPECT_LE(t.total, loops + 2) << t.total << " threads";
}

TEST(ServingLoopsTest, AsManyAsTheAffinityAllows) {
  if (testingWindowsExecutable()) GTEST_SKIP() << "thread names of the Windows executable are Wine's";
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  struct AffinityCase {
    std::string cpuList;
    int loops;
  };
  std::vector<AffinityCase> cases = {{std::to_string(cpus[0]), 1}};
  if (cpus.size() >= 2) cases.push_back({std::to_string(cpus[0]) + "," + std::to_string(cpus.back()), 2});
  for (const AffinityCase& c : cases) {
    SCOPED_TRACE("taskset -c " + c.cpuList);
    GatewayOptions options;
    options.launcher = {"/usr/bin/taskset", "-c", c.cpuList};
    std::string error;
    auto gateway = Gateway::start(options, error);
    ASSERT_TRUE(gateway) << error;
    expectServingLoops(*gateway, c.loops);
    expectHealthyAndStop(*gateway);
  }
}

// A control group of the test's own with a quota of two CPUs' time, in the unified
// hierarchy when it has the cpu controller, else in the v1 "cpu" hierarchy; removed with
// the object (after the processes in it have ended).
class CpuQuotaGroup {
 public:
  CpuQuotaGroup() {
    const std::string name = "/route-gateway-test-" + std::to_string(::getpid());
    std::string controllers;
    std::getline(std::ifstream("/sys/fs/cgroup/cgroup.controllers"), controllers);
    if (controllers.find("cpu") != std::string::npos) {
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+cpu";
      if (make("/sys/fs/cgroup" + name) && write("cpu.max", "200000 100000")) return;
    }
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      if (make(root + name) && write("cpu.cfs_period_us", "100000") && write("cpu.cfs_quota_us", "200000"))
        return;
    }
    error_ = "no control group with a CPU quota could be made here";
  }
  ~CpuQuotaGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  CpuQuotaGroup(const CpuQuotaGroup&) = delete;
  CpuQuotaGroup& operator=(const CpuQuotaGroup&) = delete;

  bool usable() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Puts the launched command into the group before it runs.
  std::vector<std::string> launcher() const {
    return {"/bin/sh", "-c", "echo $$ >\"$0/cgroup.procs\" && exec \"$@\"", path_};
  }

 private:
  bool make(const std::string& path) {
    if (!path_.empty()) ::rmdir(path_.c_str());
    path_.clear();
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    path_ = path;
    return true;
  }
  bool write(const std::string& file, const std::string& value) {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }

  std::string path_;
  std::string error_;
};

TEST(ServingLoopsTest, NoMoreThanTheControlGroupsCpuQuotaAllows) {
  if (testingWindowsExecutable()) GTEST_SKIP() << "thread names of the Windows executable are Wine's";
  if (allowedCpus().size() < 3) GTEST_SKIP() << "a quota of two CPUs shows only with three or more";
  CpuQuotaGroup group;
  if (!group.usable()) GTEST_SKIP() << group.error();
  GatewayOptions options;
  options.launcher = group.launcher();
  std::string error;
  auto gateway = Gateway::start(options, error);
  ASSERT_TRUE(gateway) << error;
  expectServingLoops(*gateway, 2);
  expectHealthyAndStop(*gateway);
}

// Started with some of standard input, output and error closed (by the shell that runs
// it), the gateway has /dev/null there and its own descriptors elsewhere, and serves.
struct ClosedDescriptors {
  const char* name;
  const char* redirections;
  bool closed[3];
};

void PrintTo(const ClosedDescriptors& c, std::ostream* out) { *out << '"' << c.redirections << '"'; }

class ClosedStandardDescriptorsTest : public BackendGatewayTest,
                                      public ::testing::WithParamInterface<ClosedDescriptors> {
 protected:
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options = BackendGatewayTest::gatewayOptions();
    options.launcher = {"/bin/sh", "-c", std::string("exec \"$@\" ") + GetParam().redirections, "sh"};
    return options;
  }
  void SetUp() override {
    if (testingWindowsExecutable()) GTEST_SKIP() << "Wine's own descriptors take these numbers";
    BackendGatewayTest::SetUp();
  }
};

TEST_P(ClosedStandardDescriptorsTest, AreOpenedOnDevNullAndTheGatewayServes) {
  const ClosedDescriptors& c = GetParam();
  ChildProcess& process = gateway().process();
  // Those left open are the harness's: input from /dev/null, output and error to files.
  const std::string leftOpen[] = {"/dev/null", process.stdoutPath(), process.stderrPath()};
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(
        "/proc/" + std::to_string(process.pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(link.string(), c.closed[fd] ? "/dev/null" : leftOpen[fd]) << "descriptor " << fd;
  }
  EXPECT_EQ(statusOf(request("GET", "/quorvel/health")), 200);
  // A forwarded request's access lines: one in the log, and the console's where standard
  // output leads, not in the log as well.
  EXPECT_EQ(statusOf(request("GET", "/api/closed-descriptors")), 200);
  auto log = gateway().waitForLog("\"/api/closed-descriptors\"");
  ASSERT_TRUE(log);
  EXPECT_EQ(findLines(*log, {"\"/api/closed-descriptors\""}).size(), 1u) << *log;
  if (!c.closed[1]) {
    EXPECT_TRUE(gateway().waitForStdout("\"/api/closed-descriptors\""));
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ClosedStandardDescriptorsTest,
                         ::testing::Values(ClosedDescriptors{"Input", "<&-", {true, false, false}},
                                           ClosedDescriptors{"Output", ">&-", {false, true, false}},
                                           ClosedDescriptors{"Error", "2>&-", {false, false, true}},
                                           ClosedDescriptors{"All", "<&- >&- 2>&-", {true, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gateway_it
