#pragma once

#include <string_view>

namespace platform {

// Hands `text` to the file descriptor in one write call (continuing only if the kernel
// accepted part of it). Returns 0 on success, else the errno of the failed write.
// Never raises SIGPIPE (the process ignores it).
int writeFd(int fd, std::string_view text);

// Standard output and standard error, for notices whose failure is ignored.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

bool isTerminal(int fd);

}  // namespace platform
