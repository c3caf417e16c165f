#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

// A set of typed command-line options (signed 64-bit integers and text), the
// parser that fills them from a program's arguments, and their usage text.
//
//   platform::FlagSet flags(argv[0]);
//   std::int64_t* port = flags.int64Flag("port", 8003, "port to listen on");
//   auto result = flags.parse(argumentsAfterProgramName);
//   if (result.outcome == platform::FlagSet::Outcome::error) {
//     std::cerr << result.error << '\n' << flags.usage();
//   }
//
// Options are written `-name value`, `-name=value`, `--name value` or
// `--name=value`. Reading stops, without error, at the first argument that is
// not an option (does not begin with "-", is empty, or is a lone "-"), and
// after a lone "--"; the arguments from there on are left alone. A name given
// twice keeps its last value. Integers take the usual literal forms: optional
// sign, then decimal, "0x" hex, "0o" or leading-"0" octal, or "0b" binary, with
// single underscores allowed between digits. "-h" and "-help" ask for help
// unless a flag of that name is defined.
//
// Not copyable (the pointers handed out point into the set); movable.
class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  struct ParseResult {
    Outcome outcome = Outcome::ok;
    // One line without a trailing newline, e.g.
    // "flag provided but not defined: -x"; empty unless outcome == error.
    std::string error;
  };

  // `program` is the program path as invoked; it only appears in usage().
  explicit FlagSet(std::string program);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;

  // Define a flag and return where its value lives; the pointer stays valid
  // for the FlagSet's life, and holds `def` until parse() sets it. A name must
  // be non-empty, must not begin with "-" nor contain "=", and must be defined
  // once; breaking that is a programming error (asserted).
  std::int64_t* int64Flag(std::string name, std::int64_t def, std::string help);
  std::string* stringFlag(std::string name, std::string def, std::string help);

  // Reads `args` (the arguments WITHOUT the program name) into the flags.
  // Values already set stay set when an error is returned.
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:\n" followed by two lines for each flag, in byte order
  // of name:
  //   "  -port int\n    \tport to listen on (default 8003)\n"
  // The default part is left out for an empty text or a zero integer.
  std::string usage() const;

 private:
  enum class Kind { int64, string };

  struct Flag {
    Kind kind = Kind::int64;
    std::string help;
    std::int64_t intDefault = 0;
    std::int64_t intValue = 0;
    std::string stringDefault;
    std::string stringValue;
  };

  Flag& define(std::string name, Kind kind, std::string help);

  std::string program_;
  // std::map keeps its nodes in place, so the pointers into Flag stay valid as
  // flags are added; it also gives usage() its alphabetical order.
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace platform
