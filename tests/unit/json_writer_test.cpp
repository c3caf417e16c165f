#include "platform/text/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/text/text.hpp"

namespace {

using platform::json::Writer;

std::string escaped(std::string_view s) {
  std::string out;
  platform::json::appendEscapedString(out, s);
  return out;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotation marks
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text /:{}", "plain text /:{}"},
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"<a href=x&y>", R"(\u003ca href=x\u0026y\u003e)"},
      {"\x7f", "\x7f"},
      // Valid non-ASCII is kept: 2-, 3- and 4-byte forms, U+FFFD itself,
      // and the largest code point.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      // Neighbours of U+2028 are ordinary characters.
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      // Stray continuation bytes and bytes that never occur in UTF-8.
      {"\x80", R"(\ufffd)"},
      {"a\xbf"
       "b",
       R"(a\ufffdb)"},
      {"\xc0\xc1\xf5\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
      // Overlong forms: each byte is replaced on its own.
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      // Surrogates U+D800 and U+DFFF; U+D7FF just below is fine.
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      // Truncated sequences, at the end and followed by ASCII; decoding
      // resumes right after the lead byte.
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"\xe2\x82x\xc3", R"(\ufffd\ufffdx\ufffd)"},
      {"\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      // Long inputs are escaped in blocks: a sequence across a block's end, and many
      // bytes that each grow sixfold.
      {std::string(4095, 'a') + "\xe2\x82\xac" + std::string(5000, '\xff') + "<",
       std::string(4095, 'a') + "\xe2\x82\xac" + repeated("\\ufffd", 5000) + "\\u003c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.in), "\"" + c.want + "\"") << "input: " << c.in;
  }
}

// The escaping rules spelled out character by character on top of the other decoder in
// the project, as the yardstick for the escaper's table-driven and word-at-a-time paths.
std::string referenceEscaped(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const platform::DecodedRune d = platform::decodeRune(s, i);
    const char32_t r = d.rune;
    if (!d.valid) {
      out += "\\ufffd";
    } else if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == U'\n') {
      out += "\\n";
    } else if (r == U'\r') {
      out += "\\r";
    } else if (r == U'\t') {
      out += "\\t";
    } else if (r < 0x20 || r == U'<' || r == U'>' || r == U'&') {
      const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out + "\"";
}

// Random text drawn from the kinds of byte that the escaper tells apart: plain ASCII,
// every character it escapes, continuation bytes, lead bytes at the edges of their
// ranges, whole sequences (U+2028 among them) and bytes that never occur in UTF-8.
std::string randomText(std::mt19937& random, std::size_t length) {
  static const std::vector<std::string> kPieces = {"a",
                                                   "Z",
                                                   "~",
                                                   " ",
                                                   "\x7f",
                                                   "\"",
                                                   "\\",
                                                   "<",
                                                   ">",
                                                   "&",
                                                   "\n",
                                                   "\r",
                                                   "\t",
                                                   std::string(1, '\0'),
                                                   "\x1f",
                                                   "\x80",
                                                   "\xbf",
                                                   "\x9f",
                                                   "\x8f",
                                                   "\x90",
                                                   "\xa0",
                                                   "\xc2",
                                                   "\xdf",
                                                   "\xe0",
                                                   "\xed",
                                                   "\xef",
                                                   "\xf0",
                                                   "\xf4",
                                                   "\xc0",
                                                   "\xc1",
                                                   "\xf5",
                                                   "\xff",
                                                   "\xc3\xa9",
                                                   "\xe2\x82\xac",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xe2\x80\xa8",
                                                   "\xe2\x80\xa9",
                                                   "\xed\x9f\xbf",
                                                   "\xf4\x8f\xbf\xbf",
                                                   "plain text run ",
                                                   "\xe0\xa0\x80",
                                                   "\xf0\x90\x80\x80"};
  std::string out;
  while (out.size() < length) {
    if (random() % 4 == 0) {
      out += static_cast<char>(random() & 0xFF);  // Any byte at all.
    } else {
      out += kPieces[random() % kPieces.size()];
    }
  }
  return out;
}

TEST(JsonWriterTest, EscapesAnyBytesLikeTheCharacterByCharacterRules) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Mostly short texts, some long enough to cross the escaper's blocks.
    const std::size_t length = round % 100 == 0 ? 9000 + random() % 200 : random() % 80;
    const std::string text = randomText(random, length);
    ASSERT_EQ(escaped(text), referenceEscaped(text)) << "round " << round;
  }
}

// Every implementation writes the same bytes; the vector paths decide 16, 32 or 64 bytes at
// a time and look up to three bytes ahead, so each case is tried at every place across and
// around those vectors, up to the third of 64 bytes (and near the end of the text, where the
// vectors stop).
TEST(JsonWriterTest, EveryImplementationEscapesAlikeWhereverTheVectorsCut) {
  const std::vector<std::string> cases = {
      "\xe2\x80\xa8",
      "\xe2\x80\xa9",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xe2\x80\xaa",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xf4\x8f\xbf\xbf",
      // Overlong forms, surrogates, beyond U+10FFFF, truncated sequences, stray bytes.
      "\xc0\xaf",
      "\xe0\x9f\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3\xc3\xa9",
      "\x80\xbf",
      "\xff\xfe",
      "\"<&>\\\n",
      std::string(1, '\0'),
  };
  std::mt19937 random(5);
  for (const std::string& c : cases) {
    for (std::size_t before = 0; before < 136; ++before) {
      for (std::size_t after : {0, 1, 2, 3, 5, 13, 40, 70}) {
        // Around the case: plain text, or bytes that keep the vectors on their slow paths.
        const bool busy = before % 3 == 0;
        std::string text = busy ? randomText(random, before).substr(0, before) : std::string(before, 'a');
        text += c;
        text += busy ? std::string(after, '\xd0') : std::string(after, 'b');
        const std::string want = referenceEscaped(text);
        for (auto implementation : platform::json::availableEscapeImplementations()) {
          std::string out = "\"";
          platform::json::appendEscapedWith(implementation, out, text);
          out += '"';
          ASSERT_EQ(out, want) << platform::json::escapeImplementationName(implementation) << ", " << before
                               << " bytes before, " << after << " after: " << text;
        }
      }
    }
  }
  for (int round = 0; round < 2000; ++round) {
    const std::string text = randomText(random, random() % 300);
    for (auto implementation : platform::json::availableEscapeImplementations()) {
      std::string out = "\"";
      platform::json::appendEscapedWith(implementation, out, text);
      out += '"';
      ASSERT_EQ(out, referenceEscaped(text)) << platform::json::escapeImplementationName(implementation);
    }
  }
}

TEST(JsonWriterTest, PiecesEscapeAsTheirJoinedText) {
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = randomText(random, random() % 60);
    // Cut anywhere, into pieces of any size, empty ones included.
    std::vector<std::size_t> cuts = {0, text.size()};
    for (unsigned k = random() % 6; k > 0; --k) cuts.push_back(random() % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    std::string out = "\"";
    platform::json::StringEscaper escaper(out);
    for (std::size_t k = 1; k < cuts.size(); ++k) {
      escaper.append(std::string_view(text).substr(cuts[k - 1], cuts[k] - cuts[k - 1]));
    }
    escaper.finish();
    out += '"';
    ASSERT_EQ(out, referenceEscaped(text)) << "round " << round;
  }
}

TEST(JsonWriterTest, AppendsToExistingText) {
  std::string out = "x=";
  platform::json::appendEscapedString(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(JsonWriterTest, CompactObjects) {
  Writer w;
  w.beginObject();
  w.member("status", "OK");
  w.key("n");
  w.null();
  w.key("o");
  w.beginObject();
  w.member("b", "1");
  w.member("a", "2");  // caller's order is kept
  w.endObject();
  w.key("e");
  w.beginObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(std::move(w).take(), R"({"status":"OK","n":null,"o":{"b":"1","a":"2"},"e":{}})");
}

TEST(JsonWriterTest, EscapesKeys) {
  Writer w;
  w.beginObject();
  w.member("a\"<", "\n");
  w.endObject();
  EXPECT_EQ(w.text(), R"({"a\"\u003c":"\n"})");
}

TEST(JsonWriterTest, IndentedLayout) {
  Writer w(Writer::Layout::indented);
  w.beginObject();
  w.key("D");
  w.beginObject();
  w.key("N");
  w.beginObject();
  w.member("key_value", "N=V");
  w.member("cookie_key", "N");
  w.member("domain", "D");
  w.member("path", "P");
  w.endObject();
  w.endObject();
  w.key("E");
  w.null();
  w.key("F");
  w.beginObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"D\": {\n"
            "    \"N\": {\n"
            "      \"key_value\": \"N=V\",\n"
            "      \"cookie_key\": \"N\",\n"
            "      \"domain\": \"D\",\n"
            "      \"path\": \"P\"\n"
            "    }\n"
            "  },\n"
            "  \"E\": null,\n"
            "  \"F\": {}\n"
            "}");
}

TEST(JsonWriterTest, TopLevelValues) {
  for (auto layout : {Writer::Layout::compact, Writer::Layout::indented}) {
    Writer empty(layout);
    empty.beginObject();
    empty.endObject();
    EXPECT_EQ(empty.text(), "{}");

    Writer str(layout);
    str.string("a&b");
    EXPECT_EQ(str.text(), R"("a\u0026b")");

    Writer nul(layout);
    nul.null();
    EXPECT_EQ(nul.text(), "null");
  }
}

TEST(JsonWriterTest, ArraysNumbersAndBooleans) {
  Writer w;
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.number(std::uint64_t{18446744073709551615u});
  w.number(std::int64_t{-3});
  w.number(0.25);
  w.number(1e300 * 1e300);
  w.boolean(true);
  w.beginArray();
  w.endArray();
  w.beginObject();
  w.member("k", "v");
  w.endObject();
  w.endArray();
  w.endObject();
  EXPECT_EQ(w.text(), R"({"a":[18446744073709551615,-3,0.25,null,true,[],{"k":"v"}]})");

  Writer indented(Writer::Layout::indented);
  indented.beginArray();
  indented.number(std::uint64_t{1});
  indented.boolean(false);
  indented.endArray();
  EXPECT_EQ(indented.text(), "[\n  1,\n  false\n]");
}

}  // namespace
