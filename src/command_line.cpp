/*
 * Turns the argument vector into either a set of options or an exit status with text for standard
 * error. The flags are declared first and hand back pointers, which parse() fills, so their values
 * are read only once it reports success. Printing and exiting are left to the caller.
 */
#include "command_line.hpp"

#include <utility>

#include "platform/flags.hpp"

namespace gateway {

CommandLineResult parseCommandLine(const std::vector<std::string>& argv) {
  platform::FlagSet flags(argv.empty() ? std::string() : argv[0]);
  const CommandLine defaults;
  std::int64_t* port = flags.int64Flag("port", defaults.port, "端口");
  std::string* remoteHost = flags.stringFlag("remoteHost", defaults.remoteHost, "远端地址");
  std::string* httpProtocol =
      flags.stringFlag("httpProtocol", defaults.httpProtocol, "http协议头 http,https");
  std::string* wsProtocol = flags.stringFlag("wsProtocol", defaults.wsProtocol, "ws协议头 ws,wss");

  std::vector<std::string> args;
  // The guard matters: begin() + 1 on an empty vector is undefined.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
  platform::FlagSet::ParseResult parsed = flags.parse(args);

  CommandLineResult result;
  switch (parsed.outcome) {
    case platform::FlagSet::Outcome::ok:
      // Moving the strings out is fine because this branch never asks flags for its usage text.
      result.options =
          CommandLine{*port, std::move(*remoteHost), std::move(*httpProtocol), std::move(*wsProtocol)};
      break;
    case platform::FlagSet::Outcome::help:
      result.exitStatus = 0;
      result.errorOutput = flags.usage();
      break;
    case platform::FlagSet::Outcome::error:
      result.exitStatus = 2;
      result.errorOutput = parsed.error + "\n" + flags.usage();
      break;
  }
  return result;
}

}  // namespace gateway
