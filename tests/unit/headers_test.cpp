// The flat header list: what it copies, what it borrows, and the order the server lists a
// request head's fields in.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.hpp"
#include "platform/http/read_buffer.hpp"
#include "platform/http/serving/request_head.hpp"

namespace platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const Headers& h) {
  Pairs out;
  for (const auto& f : h.fields()) out.emplace_back(f.name, f.value);
  return out;
}

TEST(HeadersTest, OwnCopiesOutliveTheirSourcesAndBorrowedListsEditApart) {
  Headers own;
  {
    std::string name = "x-long-header-name-beyond-any-small-string";
    std::string value(600, 'v');  // past the first block, so that a second one is taken
    own.add(name, value);
    own.add("content-type", "text/plain");
    name.assign(name.size(), '?');
    value.assign(value.size(), '?');
  }
  const Pairs kept = {{"X-Long-Header-Name-Beyond-Any-Small-String", std::string(600, 'v')},
                      {"Content-Type", "text/plain"}};
  EXPECT_EQ(pairsOf(own), kept);

  Headers copy = own;
  Headers view = Headers::viewOf(own);
  view.set("Content-Type", "application/json");
  view.add("X-New", "1");
  EXPECT_EQ(pairsOf(own), kept) << "a borrowing list edits its own fields only";
  EXPECT_EQ(view.get("content-type"), "application/json");
  EXPECT_EQ(view.get("X-Long-Header-Name-Beyond-Any-Small-String").data(),
            own.get("X-Long-Header-Name-Beyond-Any-Small-String").data())
      << "borrowed, not copied";

  own.clear();
  own.add("A", "1");
  EXPECT_EQ(pairsOf(copy), kept) << "a copy holds bytes of its own";
  Headers moved = std::move(copy);
  EXPECT_EQ(pairsOf(moved), kept) << "moving keeps the bytes where the views point";
}

TEST(CanonicalHeaderKeyTest, InPlaceAsCopiedAndNamesWithOtherBytesUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"te", "Te"},
      {"a--b", "A--B"},
      {"x y", "x y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string inPlace = in;
    canonicalizeHeaderKey(inPlace);
    EXPECT_EQ(inPlace, want) << in;
    EXPECT_EQ(canonicalHeaderKey(in), want) << in;
    EXPECT_TRUE(isCanonicalHeaderKey(want)) << want;
    EXPECT_EQ(isCanonicalHeaderKey(in), in == want) << in;
  }
}

// Checked a word at a time: a forbidden byte is found wherever it stands, in texts
// shorter than a word, of whole words, and with a tail.
TEST(SafeHeaderValueTest, CarriageReturnLineFeedAndNulAreFoundAnywhere) {
  EXPECT_TRUE(isSafeHeaderValue(""));
  for (std::size_t length = 1; length <= 20; ++length) {
    const std::string clean(length, 'v');
    EXPECT_TRUE(isSafeHeaderValue(clean)) << length;
    for (char bad : {'\r', '\n', '\0'}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text = clean;
        text[at] = bad;
        EXPECT_FALSE(isSafeHeaderValue(text)) << length << " " << at << " " << int(bad);
      }
    }
  }
  EXPECT_TRUE(isSafeHeaderValue("tab\tand \x7f and \xc3\xa9 pass"));
}

TEST(GroupByNameTest, LaterFieldsOfANameJoinTheFirstInArrivalOrder) {
  struct Case {
    Pairs in;
    Pairs want;
  };
  auto fieldsOf = [](const Pairs& pairs, Headers& into) {
    for (const auto& [n, v] : pairs) into.addView(n, v);
  };
  std::vector<Case> cases = {
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {{{"A", "1"}, {"B", "2"}, {"A", "3"}, {"C", "4"}, {"B", "5"}},
       {{"A", "1"}, {"A", "3"}, {"B", "2"}, {"B", "5"}, {"C", "4"}}},
  };
  // Past the pairwise check: the sorted way must give the same order.
  Case many;
  for (int i = 0; i < 40; ++i) many.in.emplace_back("F" + std::to_string(i % 7), std::to_string(i));
  for (int k = 0; k < 7; ++k) {
    for (int i = k; i < 40; i += 7) many.want.emplace_back("F" + std::to_string(k), std::to_string(i));
  }
  cases.push_back(many);
  for (const auto& c : cases) {
    Headers h;
    fieldsOf(c.in, h);
    serving::groupByName(h.editFields());
    EXPECT_EQ(pairsOf(h), c.want);
  }
}

// A head read in parts is consumed in parts: those parts stay where they were read while
// the buffer grows for the rest, and the body after the head may move.
TEST(ReadBufferTest, PinnedHeadBytesStayWhereTheyWereRead) {
  ReadBuffer buffer;
  auto put = [&](std::string_view bytes) {
    auto room = buffer.prepare(bytes.size(), bytes.size());
    ASSERT_GE(room.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    buffer.commit(bytes.size());
  };
  buffer.pinHead();
  put("GET / HTTP/1.1\r\n");
  const char* firstPart = buffer.data().data();
  buffer.consume(buffer.size());
  put(std::string(64 * 1024, 'h'));  // grows the block
  buffer.consume(buffer.size() - 4);
  EXPECT_EQ(std::string_view(firstPart, 16), "GET / HTTP/1.1\r\n");
  const char* lastPart = buffer.data().data() - 8;
  buffer.pinHeadEnd();
  put(std::string(200 * 1024, 'b'));  // the body's bytes after the head
  EXPECT_EQ(std::string_view(firstPart, 16), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(std::string_view(lastPart, 8), "hhhhhhhh");
  EXPECT_EQ(buffer.size(), 4u + 200 * 1024);
  buffer.unpin();
  buffer.consume(buffer.size());
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace platform::http
