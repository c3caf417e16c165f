/*
 * Checks a printf-like formatter by exact output. Most tests hand expectAll a table of formats,
 * arguments and wanted texts, which it runs through formatText; the last one calls the variadic
 * form and appendFormat directly. A format that does not fit its arguments still yields text, with
 * the mistake written into it, so the tables cover wrong calls the same way as right ones.
 */
#include "platform/text/printf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// Pointers other than C strings, bools and floating-point values have no verb here;
// none may slip in through a conversion.
static_assert(!std::is_convertible_v<int*, FormatArg>);
static_assert(!std::is_convertible_v<const void*, FormatArg>);
// A bool or a double would otherwise convert silently to an integer argument, and 1.5 would be
// logged as 1.
static_assert(!std::is_convertible_v<bool, FormatArg>);
static_assert(!std::is_convertible_v<double, FormatArg>);
static_assert(std::is_convertible_v<char*, FormatArg>);

// The views in a row point at string literals. Tables are built inside the call to expectAll, so
// temporaries among the arguments live until it returns.
struct Case {
  std::string_view format;
  std::vector<FormatArg> args;
  std::string_view want;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(formatText(c.format, c.args), c.want) << "format: " << c.format;
  }
}

// The message parameter is gone once the row is built, so the text is moved into the argument.
FormatArg err(std::string message) { return FormatArg::error(std::move(message)); }

TEST(FormatTextTest, LogRecordFormats) {
  // A width is a minimum: %03d pads 42 to 042 but leaves 1234 whole. %5% ignores its width and
  // takes no argument.
  expectAll({
      {"%d%03d", {1736123456789LL, 42}, "1736123456789042"},
      {"%d%03d", {1736123456789LL, 7}, "1736123456789007"},
      {"%d%03d", {1736123456789LL, 1234}, "17361234567891234"},
      {"[req:%s]error: SyscallError %v -- %+v -- %v",
       {"17361", err("read: reset"), err("read: reset"), err("EOF")},
       "[req:17361]error: SyscallError read: reset -- read: reset -- EOF"},
      {"error: Dial %s error %w",
       {std::string("127.0.0.1:80"), err("connection refused")},
       "error: Dial 127.0.0.1:80 error connection refused"},
      {"%d, %s!\n", {8003, "h:1", "http", "ws"}, "8003, h:1!\n%!(EXTRA string=http, string=ws)"},
      {"no verbs at all", {}, "no verbs at all"},
      {"100%% of %d", {3}, "100% of 3"},
      {"%5%|", {}, "%|"},
  });
}

TEST(FormatTextTest, WidthsCountCharacters) {
  // Padding goes by characters, not bytes: "1.5µs" is 5 characters in 6 bytes, so %13v adds 8
  // spaces. A byte that is not valid UTF-8 counts as one character.
  expectAll({
      {"[%15s]", {"abc"}, "[            abc]"},
      {"[%13v]", {"1.5\xc2\xb5s"}, "[        1.5\xc2\xb5s]"},
      {"[%5s]", {"\xe5\x90\x8c\xe6\xad\xa5"}, "[   \xe5\x90\x8c\xe6\xad\xa5]"},
      {"[%3s]", {"\xff"}, "[  \xff]"},
      {"[%3d]", {5}, "[  5]"},
      {"[%2s]", {"longer"}, "[longer]"},
      {"[%05s]", {"ab"}, "[000ab]"},
      {"[%6v]", {err("boom")}, "[  boom]"},
  });
}

TEST(FormatTextTest, Integers) {
  // The smallest value has no positive counterpart in 64 bits, so its digits cannot come from
  // simply negating it. A sign counts towards the width and precedes the zeros: %05d of -42 gives
  // -0042.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  expectAll({
      {"%v %d", {-12, 12u}, "-12 12"},
      {"%05d|%03d|%02d", {-42, 0, 123}, "-0042|000|123"},
      {"%+d %+v", {5, 5}, "+5 5"},
      {"%+05d", {5}, "+0005"},
      {"%d %d", {kMin, kUMax}, "-9223372036854775808 18446744073709551615"},
      {"%021d", {kMin}, "-09223372036854775808"},
      {"%d %d %d", {short{-3}, static_cast<unsigned char>(200), 9UL}, "-3 200 9"},
  });
}

TEST(FormatTextTest, StringsAndErrors) {
  // Errors go with all four verbs here, while %w refuses a plain string. The casts give the null
  // arguments the type of a C string.
  expectAll({
      {"%s|%v|%w|%+v", {err("e1"), err("a\"b"), err("e3"), err("e4")}, R"(e1|a"b|e3|e4)"},
      {"%s %v", {std::string_view("sv"), "lit\n"}, "sv lit\n"},
      {"%v %s", {static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)}, "<nil> %!s(<nil>)"},
  });
}

TEST(FormatTextTest, MistakesAreShownInline) {
  // A verb that does not fit still uses up its argument and shows its type and value, with any
  // width applied to the value. An unsupported character such as the dot in %.2s is taken as the
  // verb, so "2s" follows as plain text. An excessive width ends the format there, and its
  // argument is reported as extra.
  expectAll({
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {5u}, "%!s(uint=5)"},
      {"%d", {err("e")}, "%!d(error=e)"},
      {"%w", {"x"}, "%!w(string=x)"},
      {"[%5s]", {3}, "[%!s(int=    3)]"},
      {"%z %\xc3\xa9", {1, 2}, "%!z(int=1) %!\xc3\xa9(int=2)"},
      // Verbs and flags no record uses are mistakes like any other.
      {"%x|%q|%.2s|%-3d|%T",
       {255, "a", "abc", 7, 1},
       "%!x(int=255)|%!q(string=a)|%!.(string=abc)2s|%!-(int=7)3d|%!T(int=1)"},
      {"%s %d", {"a"}, "a %!d(MISSING)"},
      {"%v", {}, "%!v(MISSING)"},
      {"x", {"a", 5, err("e")}, "x%!(EXTRA string=a, int=5, error=e)"},
      {"%5d", {1, 2}, "    1%!(EXTRA int=2)"},
      {"%d", {1, static_cast<const char*>(nullptr)}, "1%!(EXTRA <nil>)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%05", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%99999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

TEST(FormatTextTest, VariadicFormAndAppend) {
  const std::string path = "/x";
  EXPECT_EQ(formatText("%s %d %v %s", path, 42, 7u, std::string_view("v")), "/x 42 7 v");
  EXPECT_EQ(formatText("no args"), "no args");
  EXPECT_EQ(formatText("%s failed: %v", "dial", FormatArg::error("refused")), "dial failed: refused");

  // The text already in the string must survive, since appendFormat writes after it.
  std::string out = "prefix ";
  const FormatArg args[] = {7};
  appendFormat(out, "%03d", args);
  EXPECT_EQ(out, "prefix 007");
}

}  // namespace
}  // namespace platform
