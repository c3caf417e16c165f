#include "registry_req.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::readRegistryReq;
using gateway::RegistryReq;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  while (times-- > 0) out += piece;
  return out;
}

TEST(RegistryReqTest, AcceptsBodies) {
  struct Case {
    std::string body;
    std::string module;
    std::string port;
  };
  const std::vector<Case> cases = {
      {R"({"module_name":"auth","port":"9100"})", "auth", "9100"},
      {" \r\n\t{ \"port\" : \"1\" , \"module_name\" : \"m\" } ", "m", "1"},
      // Only the first value counts.
      {R"({"module_name":"m","port":"1"} trailing junk)", "m", "1"},
      {R"({"port":"1"}{"port":"2"})", "", "1"},
      {R"({"port":"1"}})", "", "1"},
      {"null", "", ""},
      {" null x", "", ""},
      {"{}", "", ""},
      {R"({"module_name":null,"port":null})", "", ""},
      // Keys match up to ASCII case.
      {R"({"MODULE_NAME":"m","Port":"2"})", "m", "2"},
      {R"({"pORT":"3"})", "", "3"},
      {R"({"port ":"3","module-name":"x","portx":"y"})", "", ""},
      // Unknown keys are skipped whatever their value, brackets and quotes
      // inside strings included.
      {R"({"x":{"a":[1,{"b":"}]\""}],"c":true},"y":-1.5e+3,"z":null,)"
       R"("port":"7"})",
       "", "7"},
      // Numbers are skipped whatever their size, their exponent included.
      {R"({"x":[1e99999999999,-2.5E-000000000000000000001,1e0000000000000],"port":"1"})", "", "1"},
      {R"({"x":123456789012345678901234567890,"port":"1"})", "", "1"},
      // Later members win; null keeps what an earlier member set.
      {R"({"port":"1","PORT":"2"})", "", "2"},
      {R"({"port":"1","port":null})", "", "1"},
      // Strings are decoded, keys included.
      {R"({"module_name":"a\"\\\/\b\f\n\r\t\u00e9\u20ac","p\u006frt":"5"})",
       "a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac", "5"},
      {R"({"module_name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80", ""},
      // Unpaired surrogates and malformed UTF-8 become U+FFFD.
      {R"({"module_name":"\ud83dx\ude00\ude00\ud83d\n"})",
       "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n", ""},
      {"{\"module_name\":\"a\xff\xe2\x82\"}", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
      // Long strings with escapes reach the handler in several pieces.
      {"{\"x\":\"" + std::string(20000, 'x') + "\",\"module_name\":\"" + repeat("\\u00e9\\n", 3000) + "\"}",
       repeat("\xc3\xa9\n", 3000), ""},
  };
  for (const Case& c : cases) {
    auto result = readRegistryReq(c.body);
    if (!result) {
      ADD_FAILURE() << "body: " << c.body << "\nerror: " << result.error();
      continue;
    }
    EXPECT_EQ(result->ModuleName, c.module) << "body: " << c.body;
    EXPECT_EQ(result->Port, c.port) << "body: " << c.body;
  }
}

TEST(RegistryReqTest, RejectsBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string incomplete = "incomplete JSON";
  const std::string syntax = "syntax error";
  const std::vector<Case> cases = {
      {"", incomplete},
      {" \n\t\r", incomplete},
      {"{", incomplete},
      {R"( {"port":"91)", incomplete},
      {R"({"port":)", incomplete},
      {"tru", incomplete},
      {"-", incomplete},
      {"x", syntax},
      {"'a'", syntax},
      {"\x01", syntax},
      {"\x85", syntax},
      {"\xef\xbb\xbf{}", syntax},  // a byte-order mark
      {"]", syntax},
      {"1.", syntax},
      {R"({"port":})", syntax},
      {R"({"port" "1"})", syntax},
      {R"({"port":"1" x})", syntax},
      {"{1}", syntax},
      {R"({"port":"1",})", syntax},
      {R"({"port":"1"//c
})",
       syntax},
      {"{\"port\":\"a\nb\"}", syntax},
      {R"({"port":"\q"})", syntax},
      {R"({"port":"\u12g4"})", "expected hex digit"},
      {R"({"port":"\u123"})", "expected hex digit"},
      {R"({"a":tx})", syntax},
      {R"({"a":nul })", syntax},
      {R"({"a":-x})", syntax},
      {R"({"a":01})", syntax},
      {R"({"a":1.e5})", syntax},
      {R"({"a":1e+})", syntax},
      {R"({"a":[1 2]})", syntax},
      {R"({"a":[1,]})", syntax},
      // Syntax is checked before the shape, also after the value has gone wrong.
      {R"({"port":1,})", syntax},
      {"[1 2]", syntax},
      // A huge exponent is still a number, and only its syntax matters.
      {R"({"x":1e99999999999,"y":1e})", syntax},
      // Top-level values other than objects and null.
      {"[]", "the body must be a JSON object or null, not an array"},
      {R"("x")", "the body must be a JSON object or null, not a string"},
      {"5", "the body must be a JSON object or null, not a number"},
      {"-1.5e3x", "the body must be a JSON object or null, not a number"},
      {"1e99999999999", "the body must be a JSON object or null, not a number"},
      {"true", "the body must be a JSON object or null, not a boolean"},
      // Known fields holding something other than a string, named by their
      // own key; the first offender is reported.
      {R"({"port":9100})", "port must be a JSON string, not a number"},
      {R"({"port":18446744073709551616})", "port must be a JSON string, not a number"},
      {R"({"Port":false})", "port must be a JSON string, not a boolean"},
      {R"({"module_name":{"a":1}})", "module_name must be a JSON string, not an object"},
      {R"({"MODULE_name":[""]})", "module_name must be a JSON string, not an array"},
      {R"({"port":1,"module_name":[],"port":"2"})", "port must be a JSON string, not a number"},
  };
  for (const Case& c : cases) {
    auto result = readRegistryReq(c.body);
    if (result) {
      ADD_FAILURE() << "accepted: " << c.body;
      continue;
    }
    EXPECT_EQ(result.error(), c.error) << "body: " << c.body;
  }
}

TEST(RegistryReqTest, LimitsNestingDepth) {
  // 10000 levels are fine (here: an array, refused for its shape only).
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = readRegistryReq(nested(10000));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "the body must be a JSON object or null, not an array");

  auto deep = readRegistryReq(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "too deep");

  // Deep values under unknown keys are skipped.
  auto skipped = readRegistryReq(R"({"x":)" + nested(9999) + R"(,"port":"1"})");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->Port, "1");
}

TEST(RegistryReqTest, ValidatesPorts) {
  struct Case {
    std::string port;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1", true},     {"80", true},     {"00080", true},  {"65535", true},  {"000000000065535", true},
      {"", false},     {"0", false},     {"0000", false},  {"65536", false}, {"99999999999999999999", false},
      {"91a0", false}, {" 9100", false}, {"9100 ", false}, {"+80", false},   {"-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway::isValidPort(c.port), c.valid) << "port: '" << c.port << "'";
  }
}

}  // namespace
