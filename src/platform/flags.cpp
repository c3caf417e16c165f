#include "platform/flags.hpp"

#include "platform/text/text.hpp"

#include <cassert>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

namespace platform {
namespace {

enum class IntError { none, parse, range };

struct IntParse {
  IntError error = IntError::none;
  std::int64_t value = 0;
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits; the base prefix ("0x", "0o", "0b")
// counts as a digit, so "0x_1F" passes while "_1", "1_", "1__0" and "0x_" do
// not. A lone leading "0" is an ordinary digit here, which lets "0_7" through
// as octal.
bool underscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  enum { start, digit, underscore, other } saw = start;
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = digit;
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    if (isDecimal(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = digit;
    } else if (c == '_') {
      if (saw != digit) return false;
      saw = underscore;
    } else {
      if (saw == underscore) return false;
      saw = other;
    }
  }
  return saw != underscore;
}

// The checks run in a fixed order that decides which error a malformed value
// reports: digits are accumulated as unsigned 64-bit, so overflowing that is
// "out of range" even if a bad digit follows, while a bad digit seen before
// the overflow is a parse error; underscore placement is checked only once
// all digits are read, and the signed range last.
IntParse parseInt64(std::string_view s) {
  IntParse result;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {IntError::parse, 0};

  unsigned base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    // "0x" alone is not a prefix: it falls to octal and fails on the 'x'.
    char p = s.size() >= 3 ? lower(s[1]) : '\0';
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    digits.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned d;
    char l = lower(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDecimal(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return {IntError::parse, 0};
    }
    if (d >= base) return {IntError::parse, 0};
    if (n > (kMax - d) / base) return {IntError::range, 0};
    n = n * base + d;
  }
  if (underscores && !underscoresWellPlaced(s)) return {IntError::parse, 0};

  constexpr std::uint64_t kMagnitudeMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (n > kMagnitudeMax + 1) return {IntError::range, 0};
    // Negate in unsigned arithmetic: -(1 << 63) has no positive int64 form.
    result.value = static_cast<std::int64_t>(~n + 1);
  } else {
    if (n > kMagnitudeMax) return {IntError::range, 0};
    result.value = static_cast<std::int64_t>(n);
  }
  return result;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::define(std::string name, Kind kind, std::string help) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  assert(flags_.find(name) == flags_.end());
  Flag& flag = flags_[std::move(name)];
  flag = Flag{};
  flag.kind = kind;
  flag.help = std::move(help);
  return flag;
}

std::int64_t* FlagSet::int64Flag(std::string name, std::int64_t def, std::string help) {
  Flag& flag = define(std::move(name), Kind::int64, std::move(help));
  flag.intDefault = def;
  flag.intValue = def;
  return &flag.intValue;
}

std::string* FlagSet::stringFlag(std::string name, std::string def, std::string help) {
  Flag& flag = define(std::move(name), Kind::string, std::move(help));
  flag.stringDefault = def;
  flag.stringValue = std::move(def);
  return &flag.stringValue;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  auto fail = [](std::string line) { return ParseResult{Outcome::error, std::move(line)}; };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // Anything that does not look like an option ends the options; a lone "-"
    // is conventionally an operand (standard input), not an option.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--": end of options, and itself consumed
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "h" || name == "help") return {Outcome::help, {}};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // The next argument is the value whatever it looks like, so "-host -x"
    // sets host to "-x".
    if (!hasValue && i < args.size()) {
      hasValue = true;
      value = args[i++];
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));

    Flag& flag = found->second;
    if (flag.kind == Kind::string) {
      flag.stringValue = std::string(value);
      continue;
    }
    IntParse parsed = parseInt64(value);
    if (parsed.error != IntError::none) {
      return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                  (parsed.error == IntError::range ? "value out of range" : "parse error"));
    }
    flag.intValue = parsed.value;
  }
  return {Outcome::ok, {}};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name + (flag.kind == Kind::int64 ? " int" : " string") + "\n    \t" + flag.help;
    if (flag.kind == Kind::int64 && flag.intDefault != 0) {
      out += " (default " + std::to_string(flag.intDefault) + ")";
    } else if (flag.kind == Kind::string && !flag.stringDefault.empty()) {
      out += " (default " + quote(flag.stringDefault) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace platform
