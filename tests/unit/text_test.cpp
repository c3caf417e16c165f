/*
 * Checks the text helpers: UTF-8 decoding and encoding, quoting for logs, durations, padding,
 * base64 and small ASCII functions. Most tests walk a table of inputs and wanted results, with
 * edge values on both sides of a limit. Malformed UTF-8 is treated alike throughout: one bad byte
 * counts as one character, and the scan goes on at the next byte. Quoting also serves the tests
 * themselves, making raw bytes readable in failure messages.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct DecodeCase {
  std::string_view input;
  // May equal the size of the input, which is the end of the text and gives length 0.
  size_t pos;
  char32_t rune;
  // Bytes to step over: 1 for a malformed byte, so a loop over a text still moves on, and 0 only
  // at the end.
  size_t length;
  // Tells a real U+FFFD in the text, which is valid with length 3, from the same rune reported for
  // a bad byte.
  bool valid;
};

TEST(DecodeRuneTest, DecodesWellFormedAndRejectsMalformedByteByByte) {
  const DecodeCase cases[] = {
      {"a", 0, U'a', 1, true},
      {"a\xc3\xa9", 1, 0xE9, 2, true},
      {"\xe5\x90\x8c", 0, 0x540C, 3, true},
      {"\xf0\x9f\x98\x80", 0, 0x1F600, 4, true},
      {"\xef\xbf\xbd", 0, 0xFFFD, 3, true},  // An encoded U+FFFD is valid.
      {"\xed\x9f\xbf", 0, 0xD7FF, 3, true},  // Just below the surrogates.
      {"\xf4\x8f\xbf\xbf", 0, 0x10FFFF, 4, true},
      {"\xc2\x80", 0, 0x80, 2, true},
      {"\xe0\xa0\x80", 0, 0x800, 3, true},
      {"\xf0\x90\x80\x80", 0, 0x10000, 4, true},
      {"", 0, 0xFFFD, 0, false},
      {"a", 1, 0xFFFD, 0, false},
      {"\x80", 0, 0xFFFD, 1, false},              // Lone continuation byte.
      {"\xc0\xaf", 0, 0xFFFD, 1, false},          // Overlong '/'.
      {"\xc1\xbf", 0, 0xFFFD, 1, false},          // Overlong.
      {"\xe0\x9f\xbf", 0, 0xFFFD, 1, false},      // Overlong 3-byte form.
      {"\xf0\x8f\xbf\xbf", 0, 0xFFFD, 1, false},  // Overlong 4-byte form.
      {"\xed\xa0\x80", 0, 0xFFFD, 1, false},      // Surrogate U+D800.
      {"\xed\xbf\xbf", 0, 0xFFFD, 1, false},      // Surrogate U+DFFF.
      {"\xf4\x90\x80\x80", 0, 0xFFFD, 1, false},  // U+110000.
      {"\xf5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"\xff", 0, 0xFFFD, 1, false},
      {"\xe5\x90", 0, 0xFFFD, 1, false},  // Truncated at the end.
      {"\xe5\x90"
       "a",
       0, 0xFFFD, 1, false},  // Truncated before ASCII.
      {"\xf0\x9f\x98", 0, 0xFFFD, 1, false},
      {"\xc3\x28", 0, 0xFFFD, 1, false},  // Bad continuation.
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(quote(c.input) + " at " + std::to_string(c.pos));
    const DecodedRune d = decodeRune(c.input, c.pos);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
    // The checks of whole sequences and whole texts take the same verdict.
    const std::string_view rest = c.input.substr(std::min(c.pos, c.input.size()));
    // Differs from decodeRune on bad input: for a lone 0x80 that one reports length 1, this one 0.
    EXPECT_EQ(utf8SequenceLength(rest), c.valid ? c.length : 0);
    // Relies on the table holding at most one well-formed character from pos to the end. A case
    // with two valid characters would be expected to fail here, though the text is valid.
    EXPECT_EQ(isValidUtf8(rest), rest.empty() || (c.valid && c.length == rest.size()));
  }
}

TEST(IsValidUtf8Test, LooksAtEveryCharacter) {
  EXPECT_TRUE(isValidUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80 \xe5\x90\x8c"));
  EXPECT_FALSE(isValidUtf8("h\xc3\xa9llo \xff"));
  EXPECT_FALSE(isValidUtf8("h\xc3\xa9llo \xed\xa0\x80 world"));
  // The length is given because the literal holds a NUL. The scan must pass that NUL and still
  // find the unfinished lead byte behind it.
  EXPECT_FALSE(isValidUtf8(std::string_view("a\0\xc3", 3)));
}

TEST(RuneCountTest, CountsEachInvalidByteAsOneCharacter) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("\xc2\xb5s"), 2u);                 // "µs"
  EXPECT_EQ(runeCount("\xe5\x90\x8c\xe6\xad\xa5"), 2u);  // Two CJK.
  // The literal is split because "a" is a hex digit and would be read as part of the escape before
  // it. The two bytes of the cut-off character count one each, and the letter makes three.
  EXPECT_EQ(runeCount("\xe5\x90"
                      "a"),
            3u);                             // Resync after a bad lead.
  EXPECT_EQ(runeCount("\xed\xa0\x80"), 3u);  // Surrogate: three bad bytes.
}

// Surrogates and values above 0x10FFFF have no UTF-8 form and are written as U+FFFD, the bytes EF
// BF BD.
TEST(AppendRuneTest, EncodesAndReplacesUnencodable) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'a', "a"},
      {0xE9, "\xc3\xa9"},
      {0x540C, "\xe5\x90\x8c"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [rune, want] : cases) {
    // Starts with a character in place, to show that the rune is added behind what is there.
    std::string out = "x";
    appendRune(out, rune);
    // The cast prints the rune as a number; C++20 deletes the stream operator that would take a
    // char32_t here.
    EXPECT_EQ(out, std::string("x").append(want)) << static_cast<std::uint32_t>(rune);
  }
}

// The plain space is the one blank that counts as printable; U+00A0 and U+3000 do not. Surrogates
// and values beyond Unicode get the answer false as well.
TEST(IsPrintableTest, FollowsGeneralCategories) {
  const std::pair<char32_t, bool> cases[] = {
      {U' ', true},     {U'~', true},      {U'a', true},      {0x00, false},
      {0x1F, false},    {0x7F, false},                       // Cc
      {0x85, false},    {0xA0, false},                       // Cc, Zs
      {0xA1, true},     {0xAD, false},                       // Po, Cf (soft hyphen)
      {0xE9, true},     {0x0300, true},                      // Ll, Mn
      {0x0378, false},                                       // Unassigned.
      {0x2028, false},  {0x2029, false},   {0x3000, false},  // Zl, Zp, Zs
      {0x200B, false},  {0xFEFF, false},                     // Cf
      {0xD800, false},  {0xE000, false},                     // Cs, Co
      {0x540C, true},   {0xFFFD, true},    {0xFFFF, false},   {0x1F600, true},
      {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& [rune, want] : cases) {
    // Written in hex so that a failure can be found in the table above.
    EXPECT_EQ(isPrintable(rune), want) << std::hex << static_cast<std::uint32_t>(rune);
  }
}

TEST(QuoteTest, EscapesLikeAStringLiteral) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},                                  // é
      {"\xe5\x90\x8c\xe6\xad\xa5", "\"\xe5\x90\x8c\xe6\xad\xa5\""},  // 同步
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // Encoded U+FFFD.
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control.
      {"\xc2\xa0", R"("\u00a0")"},                                   // No-break space.
      {"\xe2\x80\xa8", R"("\u2028")"},                               // Line separator.
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // Byte order mark.
      {"\xee\x80\x80", R"("\ue000")"},                               // Private use.
      {"\xcd\xb8", R"("\u0378")"},                                   // Unassigned.
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // Language tag.
      {"\xff", R"("\xff")"},
      {"a\xe5\x90", R"("a\xe5\x90")"},  // Truncated.
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // Overlong.
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // Surrogate.
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // Above U+10FFFF.
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(quote(input), want);
  }
}

TEST(QuoteTest, AsciiOnlyEscapesPrintableNonAscii) {
  EXPECT_EQ(quoteAscii("caf\xc3\xa9 \xf0\x9f\x98\x80\n\xff"), R"("caf\u00e9 \U0001f600\n\xff")");
}

TEST(QuoteTest, RuneLiterals) {
  EXPECT_EQ(quoteRune(U'x'), "'x'");
  // Just the quote that delimits the literal is escaped, so the double quote on the next line
  // stays bare.
  EXPECT_EQ(quoteRune(U'\''), R"('\'')");
  EXPECT_EQ(quoteRune(U'"'), R"('"')");
  EXPECT_EQ(quoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(quoteRune(0xA0), R"('\u00a0')");
  EXPECT_EQ(quoteRune(0xE9), "'\xc3\xa9'");
  EXPECT_EQ(quoteRune(0xE9, /*asciiOnly=*/true), R"('\u00e9')");
  // A rune that cannot be encoded is shown as the replacement character, not as an escape of its
  // number.
  EXPECT_EQ(quoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(quoteRune(0x110000), "'\xef\xbf\xbd'");
}

TEST(FormatDurationTest, PicksUnitsAndTrimsDecimals) {
  // The smallest value has no positive counterpart in 64 signed bits, so its magnitude has to be
  // taken without plain negation. Its text ends in 8 where that of the largest ends in 7.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Below one second a single unit is chosen, with a decimal part: 1500ns is 1.5 microseconds.
  // From one second on, hours, minutes and seconds are split: 61'700ms is 1m and 1.7s. Leading
  // zero units are left out, but those after the first are written, as in 1h0m0s.
  const std::pair<std::chrono::nanoseconds, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {999'999ns, "999.999\xc2\xb5s"},
      {1ms, "1ms"},
      {1'500us, "1.5ms"},
      {100ms, "100ms"},
      {1'000'001ns, "1.000001ms"},
      {1s, "1s"},
      {1'000'001us, "1.000001s"},
      {1'000'000'001ns, "1.000000001s"},
      {61'700ms, "1m1.7s"},
      {2min + 3s, "2m3s"},
      {1h, "1h0m0s"},
      {1h + 5'250ms, "1h0m5.25s"},
      {100h + 59min + 59s, "100h59m59s"},
      {-1ns, "-1ns"},
      {-100ms, "-100ms"},
      {-(2min + 3s), "-2m3s"},
      {std::chrono::nanoseconds(kMax), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want) << d.count() << "ns";
  }
}

TEST(PadTest, CountsCharactersNotBytes) {
  EXPECT_EQ(padLeft("ab", 4), "  ab");
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  // The text is three bytes but two characters, so width 4 takes two blanks; counting bytes would
  // add one.
  EXPECT_EQ(padLeft("\xc2\xb5s", 4), "  \xc2\xb5s");
  EXPECT_EQ(padRight("\xe5\x90\x8c\xe6\xad\xa5", 3), "\xe5\x90\x8c\xe6\xad\xa5 ");
  // A malformed byte fills one column, in line with runeCount.
  EXPECT_EQ(padRight("\xff", 2), "\xff ");
  // The width is a minimum: longer text is returned whole, not cut.
  EXPECT_EQ(padLeft("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("abc", 3), "abc");
  EXPECT_EQ(padLeft("", 2), "  ");
}

TEST(AsciiHelpersTest, Base64) {
  // One byte left over gives two padding signs and two bytes give one. Bytes from 0x80 up must be
  // taken as unsigned: FF FE 80 splits into the six-bit values 63, 63, 58 and 0, which are "//6A".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
      {"\xff\xfe\x80", "//6A"},
      {std::string_view("\0\xfb", 2), "APs="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << quote(in);
}

TEST(AsciiHelpersTest, TrimLowerFirstAndHexDigits) {
  // The caller names the characters to strip, and just the ends are touched; the blank between a
  // and b stays.
  EXPECT_EQ(trim("\t a b \r\n", " \t\r\n"), "a b");
  EXPECT_EQ(trim(" \t ", " \t"), "");
  // A vertical tab is not in the given set, so it stays although it is white space.
  EXPECT_EQ(trim("\va\v", " \t"), "\va\v");

  EXPECT_EQ(lowerFirst("Connection refused"), "connection refused");
  EXPECT_EQ(lowerFirst("EOF"), "eOF");
  // The first byte is not an ASCII letter, so nothing changes. The literal is split because "c"
  // would otherwise extend the hex escape.
  EXPECT_EQ(lowerFirst("\xc3\x89"
                       "cole"),
            "\xc3\x89"
            "cole");
  EXPECT_EQ(lowerFirst(""), "");

  // Besides valid digits the table holds the neighbours of each range, such as "/" and ":" around
  // 0 to 9, where an off-by-one would show. The byte 0xE0 is negative where char is signed and
  // must still give -1.
  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15}, {'g', -1},
                                         {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\xe0', -1}};
  for (const auto& [c, want] : digits) EXPECT_EQ(hexDigitValue(c), want) << c;
}

}  // namespace
}  // namespace platform
