/*
 * Feeds argument vectors to the command-line parser and checks the returned options, exit status
 * and error text. A parse ends either with options and empty error text, or without options and
 * with a status and the usage text. Nearly every vector gets a program name in front first, since
 * the parser expects one and the usage heading repeats it.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Compared in full, tabs included, so a changed default, description or flag order must be changed
// here too.
const char kUsage[] =
    "Usage of ./gw:\n"
    "  -httpProtocol string\n"
    "    \thttp协议头 http,https (default \"http\")\n"
    "  -port int\n"
    "    \t端口 (default 8003)\n"
    "  -remoteHost string\n"
    "    \t远端地址 (default \"zov-server:32680\")\n"
    "  -wsProtocol string\n"
    "    \tws协议头 ws,wss (default \"ws\")\n";

std::vector<std::string> withProgram(std::vector<std::string> args) {
  args.insert(args.begin(), "./gw");
  return args;
}

TEST(CommandLineTest, HelpPrintsUsageAndExitsZero) {
  // Help ends parsing with status 0 although a valid -port follows, and its text still arrives in
  // errorOutput.
  for (const char* help : {"-h", "-help", "--help"}) {
    auto result = gateway::parseCommandLine(withProgram({help, "-port", "1"}));
    EXPECT_FALSE(result.options.has_value()) << help;
    EXPECT_EQ(result.exitStatus, 0) << help;
    EXPECT_EQ(result.errorOutput, kUsage) << help;
  }
}

TEST(CommandLineTest, ErrorsPrintLineThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Twenty nines do not fit in 64 bits, so they are reported as out of range, not as a parse
  // error. In the -remoteHost row the valid -port before the error does not survive: no options
  // are returned.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "9000", "-remoteHost"}, "flag needs an argument: -remoteHost"},
      {{"---port"}, "bad flag syntax: ---port"},
  };
  for (const Case& c : cases) {
    auto result = gateway::parseCommandLine(withProgram(c.args));
    EXPECT_FALSE(result.options.has_value()) << c.line;
    EXPECT_EQ(result.exitStatus, 2) << c.line;
    EXPECT_EQ(result.errorOutput, c.line + "\n" + kUsage);
  }
}

TEST(CommandLineTest, ReadsOptions) {
  struct Case {
    std::vector<std::string> args;
    gateway::CommandLine want;
  };
  // Hexadecimal is accepted: 0x2328 is 8192 + 768 + 32 + 8 = 9000. A flag that needs a value takes
  // the next argument even if it starts with a dash, so -x becomes the host.
  const std::vector<Case> cases = {
      {{}, {}},
      // A leading operand stops option reading, so nothing after it counts.
      {{"run", "-port", "9000"}, {}},
      {{"-port", "9000", "-httpProtocol", "https", "-wsProtocol", "wss", "-remoteHost", "h:1"},
       {9000, "h:1", "https", "wss"}},
      {{"--port=0x2328", "-remoteHost", "-x"}, {9000, "-x", "http", "ws"}},
      // Nothing is validated.
      {{"-port", "-1", "-httpProtocol", "gopher"}, {-1, "zov-server:32680", "gopher", "ws"}},
  };
  for (const Case& c : cases) {
    auto result = gateway::parseCommandLine(withProgram(c.args));
    // Must stop the test on failure, because the lines below dereference options.
    ASSERT_TRUE(result.options.has_value()) << result.errorOutput;
    EXPECT_EQ(result.errorOutput, "");
    EXPECT_EQ(result.options->port, c.want.port);
    EXPECT_EQ(result.options->remoteHost, c.want.remoteHost);
    EXPECT_EQ(result.options->httpProtocol, c.want.httpProtocol);
    EXPECT_EQ(result.options->wsProtocol, c.want.wsProtocol);
  }
}

TEST(CommandLineTest, EmptyArgvGivesDefaults) {
  // Passes no program name at all, unlike the {} row above, which still holds "./gw"; the parser
  // must not rely on a first element.
  auto result = gateway::parseCommandLine({});
  ASSERT_TRUE(result.options.has_value());
  EXPECT_EQ(result.options->port, 8003);
}

}  // namespace
