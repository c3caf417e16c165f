#include "platform/process.hpp"

#include <csignal>

#include <sys/resource.h>

namespace platform {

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

}  // namespace platform
