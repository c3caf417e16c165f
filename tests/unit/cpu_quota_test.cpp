#include "platform/loop/cpu_quota.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace platform {
namespace {

using CgroupFiles = std::map<std::string, std::string>;

// The usual unified mount, and a v1 one of the "cpu" controller beside it.
constexpr const char* kUnifiedMount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1CpuMount =
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n";

std::size_t limitOf(const CgroupFiles& files) {
  return cgroupCpuLimit([&](const std::string& path) -> std::optional<std::string> {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  });
}

struct CpuQuotaCase {
  const char* name;
  CgroupFiles files;
  std::size_t limit;
};

TEST(CgroupCpuLimitTest, TakesTheSmallestQuotaFromTheGroupUpToTheMountsRoot) {
  const std::string unified = "0::/app.slice/gw.service\n";
  const CpuQuotaCase cases[] = {
      {"two CPUs in the process's own group",
       {{"/proc/self/cgroup", unified},
        {"/proc/self/mountinfo", kUnifiedMount},
        {"/sys/fs/cgroup/app.slice/gw.service/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
       2},
      {"a parent's smaller quota, rounded up",
       {{"/proc/self/cgroup", unified},
        {"/proc/self/mountinfo", kUnifiedMount},
        {"/sys/fs/cgroup/app.slice/gw.service/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n"}},
       2},
      {"less than one CPU is one",
       {{"/proc/self/cgroup", unified},
        {"/proc/self/mountinfo", kUnifiedMount},
        {"/sys/fs/cgroup/app.slice/cpu.max", "20000 100000\n"}},
       1},
      {"no quota anywhere",
       {{"/proc/self/cgroup", unified},
        {"/proc/self/mountinfo", kUnifiedMount},
        {"/sys/fs/cgroup/app.slice/gw.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
       0},
      {"a container whose mount shows its own group as the root",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo", "1 0 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "300000 100000"},
        {"/sys/fs/cgroup/docker/abc/cpu.max", "100000 100000"}},
       3},
      {"v1: quota and period, the root's -1 is none",
       {{"/proc/self/cgroup", "12:pids:/\n4:cpu,cpuacct:/batch\n0::/\n"},
        {"/proc/self/mountinfo", kV1CpuMount},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       3},
      {"hybrid: the v1 quota counts beside a unified hierarchy without one",
       {{"/proc/self/cgroup", "4:cpuacct,cpu:/batch\n0::/batch\n"},
        {"/proc/self/mountinfo", std::string(kUnifiedMount) + kV1CpuMount},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
       1},
      {"a mount point with a blank, escaped",
       {{"/proc/self/cgroup", "0::/g\n"},
        {"/proc/self/mountinfo", "30 23 0:26 / /mnt/cg\\040roups rw - cgroup2 cgroup2 rw\n"},
        {"/mnt/cg roups/g/cpu.max", "200000 100000\n"}},
       2},
      {"a v1 mount of cpuset alone is not the cpu controller",
       {{"/proc/self/cgroup", "3:cpuset:/\n"},
        {"/proc/self/mountinfo", "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/cpu.cfs_period_us", "100000\n"}},
       0},
      {"a group outside the mount's root",
       {{"/proc/self/cgroup", "0::/other\n"},
        {"/proc/self/mountinfo", "1 0 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       0},
  };
  for (const CpuQuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limitOf(c.files), c.limit);
  }
}

TEST(CgroupCpuLimitTest, MissingEmptyOrGarbledFilesMeanNoQuota) {
  const std::string cgroup = "0::/g\n";
  const std::string mount = kUnifiedMount;
  const CpuQuotaCase cases[] = {
      {"no files at all", {}, 0},
      {"no mountinfo", {{"/proc/self/cgroup", cgroup}}, 0},
      {"empty files", {{"/proc/self/cgroup", ""}, {"/proc/self/mountinfo", ""}}, 0},
      {"cgroup lines without colons",
       {{"/proc/self/cgroup", "0\n::\n:/g"},
        {"/proc/self/mountinfo", mount},
        {"/sys/fs/cgroup/g/cpu.max", "1 1"}},
       0},
      {"a mountinfo line cut before its type",
       {{"/proc/self/cgroup", cgroup},
        {"/proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw -\n30 23\n-\n"},
        {"/sys/fs/cgroup/g/cpu.max", "100000 100000"}},
       0},
      {"a group path that climbs out",
       {{"/proc/self/cgroup", "0::/../../etc\n"},
        {"/proc/self/mountinfo", mount},
        {"/sys/fs/cgroup/../../etc/cpu.max", "100000 100000"}},
       0},
  };
  for (const CpuQuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(limitOf(c.files), c.limit);
  }
  for (const char* cpuMax : {"", "\n", "200000", "abc 100000", "200000 0", "0 100000", "-5 100000",
                             "2e5 100000", "200000 100000 7", "99999999999999999999999 100000", "max"}) {
    SCOPED_TRACE(cpuMax);
    EXPECT_EQ(limitOf({{"/proc/self/cgroup", cgroup},
                       {"/proc/self/mountinfo", mount},
                       {"/sys/fs/cgroup/g/cpu.max", cpuMax}}),
              0u);
  }
  // A quota far beyond any machine is still a number of CPUs, not an overflow.
  EXPECT_EQ(limitOf({{"/proc/self/cgroup", cgroup},
                     {"/proc/self/mountinfo", mount},
                     {"/sys/fs/cgroup/g/cpu.max", "18446744073709551615 1"}}),
            std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace platform
