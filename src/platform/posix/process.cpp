#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/loop/cpu_quota.hpp"

namespace platform {
namespace {

// Runs before the program's static initialisers (priority 101 is the first one open to
// programs; initialisers without one run after all that have one), since some of them may
// open descriptors: a descriptor opened while 0, 1 or 2 is free takes that number, and
// console writes would land in it. The shared libraries' own set-up (the C library's, the
// allocator's), which runs earlier still, keeps no descriptor open.
__attribute__((constructor(101))) void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is `fd` itself as the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// The CPUs of the affinity mask. The set is sized at run time, as machines may have more
// CPUs than a fixed cpu_set_t holds (1,024); 0 when the mask cannot be read.
std::size_t affinityCount() {
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0)
      return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    // EINVAL: the kernel's mask is larger than this set.
    if (errno != EINVAL) return 0;
  }
  return 0;
}

// The files of /proc and of the control groups are small; anything past 4 MiB is left
// unread (and then reads as garbled, which means no quota).
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0 || text.size() >= (std::size_t{4} << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every WebSocket session holds two descriptors; the usual soft limit of 1,024 would cap
  // the gateway at a few hundred sessions.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::size_t usableCpuCount() {
  std::size_t count = affinityCount();
  if (count == 0) count = std::thread::hardware_concurrency();
  const std::size_t quota = cgroupCpuLimit(readSmallFile);
  if (quota > 0) count = count == 0 ? quota : std::min(count, quota);
  return std::max<std::size_t>(count, 1);
}

void nameThisThread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  ::pthread_setname_np(::pthread_self(), shortened);
}

std::uint64_t residentMemoryBytes() {
  // The second field of statm: resident pages.
  const std::optional<std::string> statm = readSmallFile("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!statm || std::sscanf(statm->c_str(), "%llu %llu", &size, &resident) != 2 || page <= 0) return 0;
  return resident * static_cast<std::uint64_t>(page);
}

std::uint64_t openDescriptorCount() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(fds);
  // Less the one that lists them.
  return count > 0 ? count - 1 : 0;
}

}  // namespace platform
