#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gateway {

// The gateway's options. The member initialisers are also the defaults shown
// in the usage text. No value is checked here: a bad port or protocol shows up
// when it is used.
struct CommandLine {
  std::int64_t port = 8003;
  std::string remoteHost = "zov-server:32680";
  std::string httpProtocol = "http";
  std::string wsProtocol = "ws";
};

struct CommandLineResult {
  // Set when the process should go on with these options.
  std::optional<CommandLine> options;
  // When `options` is empty, the status to exit with: 0 after help, 2 after an
  // error.
  int exitStatus = 0;
  // Exactly what to write to standard error: the usage text for help; the
  // error line, a newline, then the usage text for an error; empty otherwise.
  std::string errorOutput;
};

// Reads -port, -remoteHost, -httpProtocol and -wsProtocol from `argv`, whose
// first element is the program path as invoked (used in the usage text).
// Option reading stops at the first argument that is not an option, so
// `prog run -port 9000` keeps every default.
CommandLineResult parseCommandLine(const std::vector<std::string>& argv);

}  // namespace gateway
