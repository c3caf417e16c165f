/*
 * Checks how a FlagSet turns an argument list into stored values, an outcome and an error line,
 * and how it renders its usage text. The table tests build a fresh Fixture for each row, so a
 * value written by one row cannot leak into the next. Results are read through the pointers handed
 * out when the flags were defined, after parse has returned. Errors are compared as whole strings,
 * so a change of wording or quoting in the parser has to be repeated here.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Outcome = platform::FlagSet::Outcome;

// A set with one flag of each kind, as most cases need.
struct Fixture {
  // Members are initialised in the order of declaration, so flags has to stay first: both pointers
  // below come from calls on it.
  platform::FlagSet flags{"prog"};
  // Defaults are neither 0 nor empty, so an untouched flag looks different from one set to an
  // empty text, as in the {"-s="} row further down.
  std::int64_t* n = flags.int64Flag("n", 7, "a number");
  std::string* s = flags.stringFlag("s", "def", "a text");
};

// The prefix picks the base: 010 is octal and gives 8, 0x1F43 gives 4096 + 3840 + 64 + 3 = 8003.
// An underscore may stand between two digits or right after the prefix, so 0x_1F is 31.
TEST(FlagsTest, ReadsIntegerLiterals) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // The two INT64_MIN rows have the magnitude 2^63, one more than INT64_MAX, so the limit has to
  // depend on the sign.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"00", 0},
      {"42", 42},
      {"-5", -5},
      {"+5", 5},
      {"010", 8},
      {"0_7", 7},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F43", 8003},
      {"0X1f43", 8003},
      {"-0x10", -16},
      {"0x_1F", 31},
      {"0b101", 5},
      {"0B1_01", 5},
      {"8_003", 8003},
      {"1_2_3", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto result = f.flags.parse({"-n", c.text});
    EXPECT_EQ(result.outcome, Outcome::ok) << c.text << ": " << result.error;
    EXPECT_EQ(*f.n, c.want) << c.text;
  }
}

TEST(FlagsTest, RejectsMalformedOrOversizedIntegers) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string parse = "parse error";
  const std::string range = "value out of range";
  // A leading 0 selects octal, which is why 08 is malformed. An underscore needs a digit after it,
  // so 1_ and 0x_ fail. Without a minus sign 2^63 is already out of range, in decimal as in hex.
  const std::vector<Case> cases = {
      {"", parse},
      {"+", parse},
      {"-", parse},
      {"abc", parse},
      {"1.5", parse},
      {" 1", parse},
      {"1 ", parse},
      {"--1", parse},
      {"0x", parse},
      {"0b", parse},
      {"0o", parse},
      {"0x1g", parse},
      {"0b102", parse},
      {"08", parse},
      {"0o8", parse},
      {"1__0", parse},
      {"_1", parse},
      {"1_", parse},
      {"0x_", parse},
      {"0_", parse},
      {"-_1", parse},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"0x8000000000000000", range},
      {"18446744073709551616", range},
      // Digits accumulate as unsigned 64-bit: a bad digit after a value that
      // still fits is a parse error, one after an unsigned overflow is not.
      {"9223372036854775808x", parse},
      {"99999999999999999999x", range},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The first "=" ends the name and the rest is the value, so the "--1" row reaches the number
    // parser instead of being read as an option.
    auto result = f.flags.parse({"-n=" + c.text});
    EXPECT_EQ(result.outcome, Outcome::error) << c.text;
    EXPECT_EQ(result.error, "invalid value \"" + c.text + "\" for flag -n: " + c.reason);
    // A failed conversion must leave the flag alone, not store a partial or clamped number.
    EXPECT_EQ(*f.n, 7) << c.text;
  }
}

TEST(FlagsTest, QuotesValuesInErrorLines) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"端口", "\"端口\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xC2\x80\xC2\x9F", R"("\u0080\u009f")"},
      {"\xFF", R"("\xff")"},
      {"a\xE7\xAB", R"("a\xe7\xab")"},                // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\x80x", R"("\x80x")"},                        // stray continuation
  };
  for (const Case& c : cases) {
    Fixture f;
    auto result = f.flags.parse({"-n", c.value});
    EXPECT_EQ(result.error, "invalid value " + c.quoted + " for flag -n: parse error");
  }
}

TEST(FlagsTest, ParsesArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
    // Expected values hold after an error too: flags read before it keep what they were given, so
    // {"-n", "1", "--s"} fails and still leaves n at 1.
    std::int64_t n;
    std::string s;
  };
  const std::vector<Case> cases = {
      {{}, Outcome::ok, "", 7, "def"},
      // Four spellings of the same option.
      {{"-n", "9"}, Outcome::ok, "", 9, "def"},
      {{"-n=9"}, Outcome::ok, "", 9, "def"},
      {{"--n", "9"}, Outcome::ok, "", 9, "def"},
      {{"--n=9"}, Outcome::ok, "", 9, "def"},
      {{"-s", "x", "-n", "1"}, Outcome::ok, "", 1, "x"},
      {{"-s="}, Outcome::ok, "", 7, ""},
      {{"-s=a=b"}, Outcome::ok, "", 7, "a=b"},
      {{"-s", ""}, Outcome::ok, "", 7, ""},
      // The next argument is the value even when it looks like an option.
      {{"-s", "-x"}, Outcome::ok, "", 7, "-x"},
      {{"-s", "--"}, Outcome::ok, "", 7, "--"},
      {{"-n", "-3"}, Outcome::ok, "", -3, "def"},
      // Last value wins.
      {{"-n", "1", "-n=2", "--n", "3"}, Outcome::ok, "", 3, "def"},
      // Stops: non-option, empty argument, lone "-", lone "--"; the rest is
      // ignored, even what would be an error.
      {{"run", "-n", "9"}, Outcome::ok, "", 7, "def"},
      {{"-n", "1", "run", "-n", "9", "-bogus"}, Outcome::ok, "", 1, "def"},
      {{"", "-n", "9"}, Outcome::ok, "", 7, "def"},
      {{"-", "-n", "9"}, Outcome::ok, "", 7, "def"},
      {{"--", "-n", "9"}, Outcome::ok, "", 7, "def"},
      {{"-n", "1", "--", "-n", "2"}, Outcome::ok, "", 1, "def"},
      // Help, when no flag of that name exists; reading stops there.
      {{"-h"}, Outcome::help, "", 7, "def"},
      {{"--h"}, Outcome::help, "", 7, "def"},
      {{"-help"}, Outcome::help, "", 7, "def"},
      {{"--help=yes"}, Outcome::help, "", 7, "def"},
      {{"-n", "1", "-h", "-bogus"}, Outcome::help, "", 1, "def"},
      {{"-H"}, Outcome::error, "flag provided but not defined: -H", 7, "def"},
      // Errors; the first one met is reported.
      {{"-x"}, Outcome::error, "flag provided but not defined: -x", 7, "def"},
      {{"--x=1"}, Outcome::error, "flag provided but not defined: -x", 7, "def"},
      {{"-bogus", "-h"}, Outcome::error, "flag provided but not defined: -bogus", 7, "def"},
      {{"-n"}, Outcome::error, "flag needs an argument: -n", 7, "def"},
      {{"-n", "1", "--s"}, Outcome::error, "flag needs an argument: -s", 1, "def"},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x", 7, "def"},
      {{"---"}, Outcome::error, "bad flag syntax: ---", 7, "def"},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x", 7, "def"},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x", 7, "def"},
      {{"-="}, Outcome::error, "bad flag syntax: -=", 7, "def"},
      {{"-n", "x"}, Outcome::error, "invalid value \"x\" for flag -n: parse error", 7, "def"},
      {{"-n="}, Outcome::error, "invalid value \"\" for flag -n: parse error", 7, "def"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets make an empty argument visible in a failure message, as [].
    for (const std::string& a : c.args) label += "[" + a + "]";
    Fixture f;
    auto result = f.flags.parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << label;
    EXPECT_EQ(result.error, c.error) << label;
    EXPECT_EQ(*f.n, c.n) << label;
    EXPECT_EQ(*f.s, c.s) << label;
  }
}

// Defining h takes that one name away from the built-in help. The name help stays undefined here,
// so -help still asks for it, even in a second parse of the same set.
TEST(FlagsTest, DefinedHelpNamesAreOrdinaryFlags) {
  platform::FlagSet flags("prog");
  std::string* h = flags.stringFlag("h", "", "host");
  auto result = flags.parse({"-h", "x"});
  EXPECT_EQ(result.outcome, Outcome::ok);
  EXPECT_EQ(*h, "x");
  EXPECT_EQ(flags.parse({"-help"}).outcome, Outcome::help);
}

// Names sort by byte value, which puts Upper before big. Defaults of 0 and empty text are left
// out, and text defaults are quoted with escapes while numbers are printed bare.
TEST(FlagsTest, RendersUsageSortedWithDefaults) {
  platform::FlagSet flags("./bin/tool");
  flags.stringFlag("zeta", "a \"b\"\n", "quoted default");
  flags.int64Flag("Upper", -12, "negative");
  flags.int64Flag("count", 0, "zero default left out");
  flags.stringFlag("empty", "", "empty default left out");
  // With an empty description the line keeps the space in front of the bracket.
  flags.int64Flag("big", INT64_MIN, "");
  EXPECT_EQ(flags.usage(),
            "Usage of ./bin/tool:\n"
            "  -Upper int\n"
            "    \tnegative (default -12)\n"
            "  -big int\n"
            "    \t (default -9223372036854775808)\n"
            "  -count int\n"
            "    \tzero default left out\n"
            "  -empty string\n"
            "    \tempty default left out\n"
            "  -zeta string\n"
            "    \tquoted default (default \"a \\\"b\\\"\\n\")\n");
}

TEST(FlagsTest, PointersSurviveLaterDefinitionsAndMoves) {
  platform::FlagSet flags("prog");
  std::int64_t* first = flags.int64Flag("m", 1, "");
  // Fifty more definitions make a growing container likely to relocate its elements, so the value
  // behind the first pointer needs an address of its own.
  for (int i = 0; i < 50; ++i) flags.stringFlag(std::string("f").append(std::to_string(i)), "", "");
  platform::FlagSet moved = std::move(flags);
  ASSERT_EQ(moved.parse({"-m", "5"}).outcome, Outcome::ok);
  // The write goes through the moved-to set, yet has to arrive at the address the original set
  // gave out.
  EXPECT_EQ(*first, 5);
}

}  // namespace
