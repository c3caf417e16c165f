#include "platform/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace platform {

int writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void writeStdout(std::string_view text) { (void)writeFd(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { (void)writeFd(STDERR_FILENO, text); }

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace platform
