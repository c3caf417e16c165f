// The gateway as a browser sees it: a page in headless Chromium, served from another
// origin on this machine, calls the real binary with a preflighted fetch, a POST to a
// module, an event stream and a WebSocket; and the admin page, as a person debugging an
// automation opens it. browser.mjs serves the page and the module, starts the browser and
// prints what the page saw; scripts/setup.sh installs Chromium, Node.js and the ws
// package it needs.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_process.hpp"

namespace gateway_it {
namespace {

bool commandExists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs browser.mjs until it exits and splits its output into lines; it ends itself within
// a minute, whatever the browser does.
struct NodeRun {
  int exitStatus = -1;
  std::vector<std::string> lines;
};

NodeRun runBrowserScript(int gatewayPort, const std::string& workDir, const std::string& more = {}) {
  const std::string command = "node '" GATEWAY_INTEROP_DIR "/browser.mjs' " + std::to_string(gatewayPort) +
                              " '" + workDir + "' " + more + " 2>'" + workDir + "/node.stderr'";
  const CommandOutput run = runCommand(command);
  NodeRun result{run.exitStatus, {}};
  const std::string& output = run.output;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    result.lines.push_back(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  return result;
}

class BrowserTest : public GatewayTest {
 protected:
  void SetUp() override {
    for (const char* program : {"chromium", "node"}) {
      if (!commandExists(program))
        GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
    ASSERT_TRUE(readFile(GATEWAY_INTEROP_DIR "/node_modules/ws/package.json"))
        << "the npm packages of tests/interop are missing: run scripts/setup.sh";
    GatewayTest::SetUp();
  }
};

TEST_F(BrowserTest, CrossOriginPageUsesModulesThroughTheGateway) {
  const std::string workDir = gateway().file("browser");
  ASSERT_TRUE(std::filesystem::create_directory(workDir));
  const NodeRun run = runBrowserScript(port(), workDir);

  const std::vector<std::string> expected = {
      R"(health 200 application/json; charset=utf-8 {"status":"OK"})",
      // The module got the page's body, query and custom header, and the page could read
      // the module's own header.
      R"(post 200 seen {"path":"/echo?q=1","probe":"post","body":"{\"n\":7}"})",
      // Each event was acknowledged by the page before the module wrote the next one.
      "event message 1 tick 1",
      "event message 2 tick 2",
      "event message 3 tick 3",
      "event done 3 bye",
      "ws string héllo ✓",
      "ws ArrayBuffer 00017f80feff",
      "ws ArrayBuffer 300000 bytes, same",
      "ws close 1000 true",
      "ok",
  };
  EXPECT_EQ(run.lines, expected) << "what the page logged:\n"
                                 << readFile(workDir + "/node.stderr").value_or("") << "chromium.log is in "
                                 << workDir;
  EXPECT_EQ(run.exitStatus, 0);

  // The browser asked first, and the gateway answered the preflights itself.
  for (const char* target : {"\"/quorvel/health\"", "\"/mod/echo?q=1\""}) {
    auto log = waitForFile(gateway().logPath(), [&](std::string_view text) {
      return findLine(text, {"| 204 |", "OPTIONS", target}).has_value();
    });
    if (!log) {
      // The log also holds every WebSocket payload; the access lines are what matters here.
      std::string accessLines;
      for (const auto& line : findLines(gateway().logText(), {"[GATEWAY]"})) accessLines += line + "\n";
      ADD_FAILURE() << "no preflight of " << target << " in the access log:\n" << accessLines;
    }
  }
}

class AdminPageBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    adminPort_ = pickFreePort();
    ASSERT_NE(adminPort_, 0);
    BrowserTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // It listens a moment after the main port.
    ASSERT_TRUE(waitForPort(adminPort_)) << gateway().process().stderrText();
  }
  GatewayOptions gatewayOptions() const override {
    GatewayOptions options;
    options.environment.push_back("GATEWAY_ADMIN_PORT=" + std::to_string(adminPort_));
    return options;
  }
  int adminPort_ = 0;
};

TEST_F(AdminPageBrowserTest, PageShowsModulesAndMovesWithTraffic) {
  const std::string workDir = gateway().file("browser");
  ASSERT_TRUE(std::filesystem::create_directory(workDir));
  // Kept after the run, whatever its outcome, for a person to look at.
  std::filesystem::create_directories(GATEWAY_ARTIFACT_DIR);
  const std::string screenshot = GATEWAY_ARTIFACT_DIR "/admin-page.png";
  std::filesystem::remove(screenshot);
  const NodeRun run =
      runBrowserScript(port(), workDir, "admin " + std::to_string(adminPort_) + " '" + screenshot + "'");
  const std::vector<std::string> expected = {
      "page shows mod", "counters moved", "chart moved", "failing key stands out", "console errors 0", "ok",
  };
  EXPECT_EQ(run.lines, expected) << "what the page logged:\n"
                                 << readFile(workDir + "/node.stderr").value_or("");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  std::cout << "screenshot of the admin page: " << screenshot << "\n";
}

}  // namespace
}  // namespace gateway_it
