#include "registry_req.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::readRegistryReq;
using gateway::RegistryReq;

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
      {"{\"module_name\":\"a\xff\xe2\x82\"}",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},
  };
  for (const Case& c : cases) {
    auto result = readRegistryReq(c.body);
    const auto* req = std::get_if<RegistryReq>(&result);
    if (req == nullptr) {
      ADD_FAILURE() << "body: " << c.body
                    << "\nerror: " << std::get<std::string>(result);
      continue;
    }
    EXPECT_EQ(req->ModuleName, c.module) << "body: " << c.body;
    EXPECT_EQ(req->Port, c.port) << "body: " << c.body;
  }
}

TEST(RegistryReqTest, RejectsBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n\t\r", "EOF"},
      {"{", "unexpected EOF"},
      {R"( {"port":"91)", "unexpected EOF"},
      {R"({"port":)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\x0b", R"(invalid character '\v' looking for beginning of value)"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      // A byte-order mark: its first byte, read as U+00EF, is printable.
      {"\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {R"({"port":})", "invalid character '}' looking for beginning of value"},
      {R"({"port" "1"})", R"(invalid character '"' after object key)"},
      {R"({"port":"1" x})",
       "invalid character 'x' after object key:value pair"},
      {"{1}",
       "invalid character '1' looking for beginning of object key string"},
      {R"({"port":"1",})",
       "invalid character '}' looking for beginning of object key string"},
      {"{\"port\":\"a\nb\"}", R"(invalid character '\n' in string literal)"},
      {R"({"port":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"port":"\u12g4"})",
       R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"({"port":"\u123"})",
       R"(invalid character '"' in \u hexadecimal character escape)"},
      {R"({"a":tx})", "invalid character 'x' in literal true (expecting 'r')"},
      {R"({"a":fals})",
       "invalid character '}' in literal false (expecting 'e')"},
      {R"({"a":nul })",
       "invalid character ' ' in literal null (expecting 'l')"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({"a":1.e5})",
       "invalid character 'e' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      // Syntax is checked before field types.
      {R"({"port":1,})",
       "invalid character '}' looking for beginning of object key string"},
      // Top-level values other than objects and null.
      {"[]", "json: cannot unmarshal array into value of type RegistryReq"},
      {R"("x")",
       "json: cannot unmarshal string into value of type RegistryReq"},
      {"5", "json: cannot unmarshal number into value of type RegistryReq"},
      {"-1.5e3x",
       "json: cannot unmarshal number into value of type RegistryReq"},
      {"true", "json: cannot unmarshal bool into value of type RegistryReq"},
      // Known fields holding something other than a string; the field is
      // named by its declared key, and the first offender is reported.
      {R"({"port":9100})",
       "json: cannot unmarshal number into field RegistryReq.port of type "
       "string"},
      {R"({"Port":false})",
       "json: cannot unmarshal bool into field RegistryReq.port of type "
       "string"},
      {R"({"module_name":{"a":1}})",
       "json: cannot unmarshal object into field RegistryReq.module_name of "
       "type string"},
      {R"({"port":1,"module_name":[],"port":"2"})",
       "json: cannot unmarshal number into field RegistryReq.port of type "
       "string"},
  };
  for (const Case& c : cases) {
    auto result = readRegistryReq(c.body);
    const auto* error = std::get_if<std::string>(&result);
    if (error == nullptr) {
      ADD_FAILURE() << "accepted: " << c.body;
      continue;
    }
    EXPECT_EQ(*error, c.error) << "body: " << c.body;
  }
}

TEST(RegistryReqTest, LimitsNestingDepth) {
  // 10000 levels are fine (here: an array, rejected for its type only).
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto ok = readRegistryReq(nested(10000));
  ASSERT_TRUE(std::holds_alternative<std::string>(ok));
  EXPECT_EQ(std::get<std::string>(ok),
            "json: cannot unmarshal array into value of type RegistryReq");

  auto deep = readRegistryReq(nested(10001));
  ASSERT_TRUE(std::holds_alternative<std::string>(deep));
  EXPECT_EQ(std::get<std::string>(deep),
            "invalid character '[' exceeded max depth");

  // Deep values under unknown keys are skipped.
  auto skipped = readRegistryReq(R"({"x":)" + nested(9999) + R"(,"port":"1"})");
  ASSERT_TRUE(std::holds_alternative<RegistryReq>(skipped));
  EXPECT_EQ(std::get<RegistryReq>(skipped).Port, "1");
}

TEST(RegistryReqTest, ValidatesPorts) {
  struct Case {
    std::string port;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"80", true},
      {"00080", true},
      {"65535", true},
      {"000000000065535", true},
      {"", false},
      {"0", false},
      {"0000", false},
      {"65536", false},
      {"99999999999999999999", false},
      {"91a0", false},
      {" 9100", false},
      {"9100 ", false},
      {"+80", false},
      {"-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway::isValidPort(c.port), c.valid)
        << "port: '" << c.port << "'";
  }
}

}  // namespace
