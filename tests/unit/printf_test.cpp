#include "platform/printf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {
namespace {

// Pointers other than C strings must not slip in as bools.
static_assert(!std::is_convertible_v<int*, FormatArg>);
static_assert(!std::is_convertible_v<const void*, FormatArg>);
static_assert(std::is_convertible_v<char*, FormatArg>);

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

FormatArg err(std::string message) {
  return FormatArg::error(std::move(message));
}

TEST(FormatTextTest, LogRecordFormats) {
  expectAll({
      {"%d%03d", {1736123456789LL, 42}, "1736123456789042"},
      {"%d%03d", {1736123456789LL, 7}, "1736123456789007"},
      {"%d%03d", {1736123456789LL, 1234}, "17361234567891234"},
      {"%-6s %-25s --> %s (%d handlers)",
       {"GET", "/api/users", "users.list", 3},
       "GET    /api/users                --> users.list (3 handlers)"},
      {"[req:%s]error: SyscallError %v -- %+v -- %v",
       {"17361", err("read: reset"), err("read: reset"), err("EOF")},
       "[req:17361]error: SyscallError read: reset -- read: reset -- EOF"},
      {"invalid value %q for flag -%s: %v",
       {"8x", "port", err("parse error")},
       R"(invalid value "8x" for flag -port: parse error)"},
      {"Error #%02d: %s", {3, "bad route"}, "Error #03: bad route"},
      {"error: Dial %s error %w",
       {std::string("127.0.0.1:80"), err("connection refused")},
       "error: Dial 127.0.0.1:80 error connection refused"},
      {"no verbs at all", {}, "no verbs at all"},
      {"100%% of %d", {3}, "100% of 3"},
      {"%5%|%-5%", {}, "%|%"},
  });
}

TEST(FormatTextTest, WidthsCountCharacters) {
  expectAll({
      {"[%15s]", {"abc"}, "[            abc]"},
      {"[%13v]", {"1.5\xc2\xb5s"}, "[        1.5\xc2\xb5s]"},
      {"[%-7s]", {"\xc2\xb5s"}, "[\xc2\xb5s     ]"},
      {"[%5s]", {"\xe5\x90\x8c\xe6\xad\xa5"}, "[   \xe5\x90\x8c\xe6\xad\xa5]"},
      {"[%3s]", {"\xff"}, "[  \xff]"},
      {"[%3d]", {5}, "[  5]"},
      {"[%-5d]", {42}, "[42   ]"},
      {"[%2s]", {"longer"}, "[longer]"},
      {"[%.2s]", {"\xe5\x90\x8c\xe6\xad\xa5" "abc"}, "[\xe5\x90\x8c\xe6\xad\xa5]"},
      {"[%-05d]", {7}, "[7    ]"},  // '-' wins over '0'.
      {"[%05s]", {"ab"}, "[000ab]"},
  });
}

TEST(FormatTextTest, Integers) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  expectAll({
      {"%v %d", {-12, 12u}, "-12 12"},
      {"%05d", {-42}, "-0042"},
      {"%+d %+v % d", {5, 5, 5}, "+5 5  5"},
      {"%+05d", {5}, "+0005"},
      {"%x %X %x %#x", {255, 255, -255, 255}, "ff FF -ff 0xff"},
      {"%b %o %#o %O", {5, 8, 8, 8}, "101 10 010 0o10"},
      {"%08.3d|%.0d|%3.0d|", {5, 0, 0}, "     005||   |"},
      {"%d %d", {kMin, kUMax}, "-9223372036854775808 18446744073709551615"},
      {"%c%c", {0x540C, 'x'}, "\xe5\x90\x8cx"},
      {"%q %q %+q", {'x', -1, 0xE9}, "'x' '\xef\xbf\xbd' '\\u00e9'"},
      {"%U %U", {0x41, 0x1F600}, "U+0041 U+1F600"},
      {"%d %d %d", {short{-3}, static_cast<unsigned char>(200), 9UL},
       "-3 200 9"},
  });
}

TEST(FormatTextTest, StringsBoolsAndErrors) {
  expectAll({
      {"%x %X % x %#x", {"hi", "hi", "hi", "hi"}, "6869 6869 68 69 0x6869"},
      {"[%6x]", {"hi"}, "[  6869]"},
      {"%q", {R"(a"b\c)" "\n\xff"}, R"("a\"b\\c\n\xff")"},
      {"%q %+q", {"\xc3\xa9", "\xc3\xa9"}, "\"\xc3\xa9\" \"\\u00e9\""},
      {"[%6q]", {"ab"}, R"([  "ab"])"},
      {"%#q %#q", {"ab", "a`b"}, R"(`ab` "a`b")"},
      {"%#v", {"ab"}, R"("ab")"},
      {"%v %t [%6v]", {true, false, true}, "true false [  true]"},
      {"%s|%q|%x|[%6v]", {err("e1"), err("a\"b"), err("hi"), err("boom")},
       R"(e1|"a\"b"|6869|[  boom])"},
      {"%T %T %T %T %T %T",
       {"s", 1, 1u, true, 1.5, err("e")},
       "string int uint bool float64 error"},
      {"%v %s", {static_cast<const char*>(nullptr),
                 static_cast<const char*>(nullptr)},
       "<nil> %!s(<nil>)"},
  });
}

TEST(FormatTextTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectAll({
      {"%v %v %v %v", {1.5, 100.0, 123456.0, 1234567.0},
       "1.5 100 123456 1.234567e+06"},
      {"%v %v %v", {0.0001, 0.00001, 1e21}, "0.0001 1e-05 1e+21"},
      {"%v %v", {0.1 + 0.2, -0.0}, "0.30000000000000004 -0"},
      {"%v %v %v %+v", {inf, -inf, nan, nan}, "+Inf -Inf NaN NaN"},
      {"[%05v] [%+v]", {inf, 1.5}, "[ +Inf] [1.5]"},
      {"%f %.2f %e %E", {1.5, 3.14159, 1234.5678, 1234.5678},
       "1.500000 3.14 1.234568e+03 1.234568E+03"},
      {"%.3g %g %G", {1234.0, 1e-7, 1e-7}, "1.23e+03 1e-07 1E-07"},
      {"[%08.3f] [%+.1f] [%5.1f] [% .1f]", {-3.14159, 2.0, 2.0, 2.0},
       "[-003.142] [+2.0] [  2.0] [ 2.0]"},
      {"%v", {2.5f}, "2.5"},
  });
}

TEST(FormatTextTest, MistakesAreShownInline) {
  expectAll({
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%s", {5u}, "%!s(uint=5)"},
      {"%d", {2.5}, "%!d(float64=2.5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {err("e")}, "%!d(error=e)"},
      {"%w", {"x"}, "%!w(string=x)"},
      {"[%5s]", {3}, "[%!s(int=    3)]"},
      {"%z %\xc3\xa9", {1, 2}, "%!z(int=1) %!\xc3\xa9(int=2)"},
      {"%s %d", {"a"}, "a %!d(MISSING)"},
      {"%v", {}, "%!v(MISSING)"},
      {"x", {"a", 5, true, 1.5, err("e")},
       "x%!(EXTRA string=a, int=5, bool=true, float64=1.5, error=e)"},
      {"%5d", {1, 2}, "    1%!(EXTRA int=2)"},
      {"%d", {1, static_cast<const char*>(nullptr)}, "1%!(EXTRA <nil>)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-5", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%99999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
  });
}

TEST(FormatTextTest, VariadicFormAndAppend) {
  const std::string path = "/x";
  EXPECT_EQ(formatText("%s %d %v %s", path, 42, true, std::string_view("v")),
            "/x 42 true v");
  EXPECT_EQ(formatText("no args"), "no args");
  EXPECT_EQ(formatText("%s failed: %v", "dial", FormatArg::error("refused")),
            "dial failed: refused");

  std::string out = "prefix ";
  const FormatArg args[] = {7};
  appendFormat(out, "%03d", args);
  EXPECT_EQ(out, "prefix 007");
}

}  // namespace
}  // namespace platform
