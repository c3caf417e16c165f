/*
 * Checks the text of an access line and the choice of client address, both by comparing whole
 * strings. Each layout test takes the same filled record from entry(), changes the fields it is
 * about and formats it. The record carries the current time, so afterTime() cuts the varying front
 * off before a line is compared. The address test builds requests from a table of peer and header
 * values.
 */
#include <gtest/gtest.h>

#include "platform/http/access_log.hpp"
#include "platform/http/client_ip.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

AccessLogEntry entry() {
  AccessLogEntry e;
  e.end = std::chrono::system_clock::now();
  e.latency = 1500us;
  e.status = 200;
  e.clientIp = "127.0.0.1";
  e.method = "GET";
  e.path = "/a";
  e.rawQuery = "b=1";
  return e;
}

// The cut is at the first " |", which stays in the result. A line without one makes substr()
// throw, so the test fails there.
std::string afterTime(const std::string& line) { return line.substr(line.find(" |")); }

TEST(AccessLineTest, LayoutWithoutColour) {
  auto e = entry();
  std::string line = formatAccessLine(e, false);
  EXPECT_TRUE(line.starts_with("[GATEWAY] ")) << line;
  EXPECT_EQ(afterTime(line), " | 200 |         1.5ms |       127.0.0.1 | GET      \"/a?b=1\"\n");
}

TEST(AccessLineTest, ColouredFormWrapsStatusAndMethod) {
  auto e = entry();
  e.status = 404;
  e.method = "POST";
  EXPECT_EQ(afterTime(formatAccessLine(e, true)),
            " |\x1b[90;43m 404 \x1b[0m|         1.5ms |       127.0.0.1 |\x1b[97;46m POST    "
            "\x1b[0m \"/a?b=1\"\n");
}

// 61700 ms is 1 min 1.7 s; the fraction is dropped, not rounded up to 1m2s.
TEST(AccessLineTest, LatencyOverAMinuteIsCutToWholeSeconds) {
  auto e = entry();
  e.latency = 61700ms;
  EXPECT_NE(formatAccessLine(e, false).find("|          1m1s |"), std::string::npos);
}

TEST(AccessLineTest, PathIsQuotedAndErrorsFollow) {
  auto e = entry();
  // The line feed must come out as the two characters \n, or a path could start a log line of its
  // own.
  e.path = "/a\"b\\c\n\xff";
  e.rawQuery.clear();
  e.errors = {"broken pipe", "second"};
  std::string line = formatAccessLine(e, false);
  EXPECT_NE(line.find(R"("/a\"b\\c\n\xff")"
                      "\nError #01: broken pipe\nError #02: second\n"),
            std::string::npos)
      << line;
}

TEST(AccessLineTest, PathAndQueryQuotedAsOneTextAndWideFieldsUnpadded) {
  struct Case {
    std::string path, rawQuery, clientIp, method;
  };
  const std::vector<Case> cases = {
      // Sequences cut off at the "?" stay bytes of their own on both sides.
      {"/caf\xc3", "\xa9=1", "127.0.0.1", "GET"},
      {"/\xe2\x82", "x=\xe2\x82\xac\"", "127.0.0.1", "GET"},
      {"/\xc3\xa9t\xc3\xa9", "", "2001:db8:1234:5678::1", "PROPFIND"},
  };
  for (const auto& c : cases) {
    auto e = entry();
    e.path = c.path;
    e.rawQuery = c.rawQuery;
    e.clientIp = c.clientIp;
    e.method = c.method;
    // The "?" appears only with a query, so the third case expects none.
    const std::string target = c.rawQuery.empty() ? c.path : c.path + "?" + c.rawQuery;
    EXPECT_EQ(afterTime(formatAccessLine(e, false)), " | 200 |         1.5ms | " + padLeft(c.clientIp, 15) +
                                                         " | " + padRight(c.method, 7) + "  " +
                                                         quote(target) + "\n")
        << c.path;
  }
}

TEST(ClientIpTest, ForwardingHeadersThenPeer) {
  struct Case {
    const char* peer;
    const char* forwardedFor;
    const char* realIp;
    const char* want;
  };
  // One bad item discards the whole X-Forwarded-For list: X-Real-IP decides next, then the peer. A
  // peer that is no address gives an empty result even with a good header.
  const Case cases[] = {
      {"192.0.2.9:5000", "10.0.0.1, 10.0.0.2", "", "10.0.0.1"},
      {"192.0.2.9:5000", "10.0.0.1, nonsense", "", "192.0.2.9"},
      {"192.0.2.9:5000", "10.0.0.1, nonsense", "10.0.0.7", "10.0.0.7"},
      {"192.0.2.9:5000", "", " ::1 ", "::1"},
      {"[::ffff:127.0.0.1]:5000", "", "", "127.0.0.1"},
      {"[2001:db8::1]:5000", "", "", "2001:db8::1"},
      {"not-an-ip:5000", "10.0.0.1", "", ""},
  };
  for (const auto& c : cases) {
    Request request;
    request.remoteAddr = c.peer;
    // An empty table entry means the header is absent, not present with an empty value.
    if (*c.forwardedFor) request.headers.add("X-Forwarded-For", c.forwardedFor);
    if (*c.realIp) request.headers.add("X-Real-IP", c.realIp);
    EXPECT_EQ(clientIp(request), c.want) << c.peer << " " << c.forwardedFor << " " << c.realIp;
  }
}

}  // namespace
}  // namespace platform::http
