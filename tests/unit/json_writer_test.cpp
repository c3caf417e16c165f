#include "platform/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {std::string("\0\x01\x08\x0c\x1f", 5),
       R"(\u0000\u0001\u0008\u000c\u001f)"},
      {"<a href=x&y>", R"(\u003ca href=x\u0026y\u003e)"},
      {"\x7f", "\x7f"},
      // Valid non-ASCII is kept: 2-, 3- and 4-byte forms, U+FFFD itself,
      // and the largest code point.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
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
  EXPECT_EQ(std::move(w).take(),
            R"({"status":"OK","n":null,"o":{"b":"1","a":"2"},"e":{}})");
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

}  // namespace
