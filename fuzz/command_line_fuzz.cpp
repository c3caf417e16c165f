// Feeds arbitrary bytes to the option parser as a command line, split into argv entries
// at NUL bytes (the first entry is the program path; an empty input is an empty argv).
// Whatever the arguments, the result must be one of: options with exit status 0 and
// nothing to write; help, with exactly the usage text; or an error, with a non-empty line,
// a line feed and then the usage text, and exit status 2. Options read from a list must
// read the same from that list given twice (later values win, and are the same values),
// and a port read must read back from its decimal form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"

namespace {

using gateway::CommandLine;
using gateway::CommandLineResult;
using gateway::parseCommandLine;

// Several checks share each function here, and the optimiser merges their traps, so the
// stack alone would not say which one failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "command_line: %s\n", what);
  __builtin_trap();
}

bool sameOptions(const CommandLine& a, const CommandLine& b) {
  return a.port == b.port && a.remoteHost == b.remoteHost && a.httpProtocol == b.httpProtocol &&
         a.wsProtocol == b.wsProtocol;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
      auto nul = rest.find('\0');
      argv.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  const CommandLineResult result = parseCommandLine(argv);

  // The help output for this program path is the usage text every outcome refers to.
  const std::string program = argv.empty() ? std::string() : argv[0];
  const CommandLineResult help = parseCommandLine({program, "-help"});
  const std::string& usage = help.errorOutput;
  if (help.options || help.exitStatus != 0 || !usage.starts_with("Usage of " + program + ":\n")) {
    fail("help output is not the usage text");
  }

  if (result.options) {
    if (result.exitStatus != 0 || !result.errorOutput.empty()) {
      fail("options with an exit status or output");
    }
    if (argv.size() > 1) {
      std::vector<std::string> twice = argv;
      twice.insert(twice.end(), argv.begin() + 1, argv.end());
      const CommandLineResult again = parseCommandLine(twice);
      if (!again.options || !sameOptions(*again.options, *result.options)) {
        fail("arguments given twice read differently");
      }
    }
    const CommandLineResult port = parseCommandLine({program, "-port", std::to_string(result.options->port)});
    if (!port.options || port.options->port != result.options->port) {
      fail("port does not read back");
    }
  } else if (result.exitStatus == 0) {
    if (result.errorOutput != usage) fail("help output differs from the usage text");
  } else {
    const std::string& out = result.errorOutput;
    if (result.exitStatus != 2 || out.size() < usage.size() + 2 || !out.ends_with("\n" + usage)) {
      fail("error output is not a line then the usage text");
    }
  }
  return 0;
}
