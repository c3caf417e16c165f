// The CPU quota of the control group a Linux process runs in, read from the text of the
// kernel's files. Kept apart from the reading of the files, so that any content can be
// given to it.
//
//   std::size_t limit = platform::cgroupCpuLimit(readFile);   // 0: no quota
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// Gives the whole text of the file at `path`, or nothing when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// How many CPUs' worth of time the process may use by the quotas of its control groups,
// rounded up, or 0 when no quota applies. Reads "/proc/self/cgroup" and
// "/proc/self/mountinfo" through `read` to find the groups of the unified hierarchy and of
// the v1 "cpu" controller, then each group's quota ("cpu.max"; "cpu.cfs_quota_us" with
// "cpu.cfs_period_us") from the process's group up to the root of its mount: the smallest
// one found there is the limit. A file that is missing, empty or garbled counts as no
// quota.
std::size_t cgroupCpuLimit(const ReadText& read);

}  // namespace platform
