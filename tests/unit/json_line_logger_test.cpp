#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "logging.hpp"

namespace gateway {
namespace {

TEST(JsonLineLoggerTest, RecordLayoutAndEscapes) {
  EXPECT_EQ(JsonLineLogger::formatRecord(proxy::LogLevel::info, "a\n\"b\" <c> & \xff\t", "T"),
            R"({"level":"info","msg":"a\n\"b\" \u003cc\u003e \u0026 \ufffd\t","time":"T"})" "\n");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/json-logger-XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(LogFile, FilledFormatWithLevelAndTime) {
  JsonLineLogger logger;
  logger.setOutput(fd_, path_);
  logger.Errorf("[req:%s]error: RoundTrip %v", "17", platform::FormatArg::error("refused"));
  logger.Infof("%d, %s!\n", 8003, "h:1", "http", "ws");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"({"level":"error","msg":"[req:17]error: RoundTrip refused","time":")"))
      << got[0];
  EXPECT_TRUE(got[1].starts_with(
      R"x({"level":"info","msg":"8003, h:1!\n%!(EXTRA string=http, string=ws)","time":")x"))
      << got[1];
  // RFC 3339 with whole seconds: 2026-12-15T13:13:36Z or ...+01:00.
  auto time = got[1].substr(got[1].find(R"("time":")") + 8);
  EXPECT_TRUE(time.size() == 22 || time.size() == 27) << time;
  EXPECT_EQ(time[10], 'T');
}

TEST_F(LogFile, ConcurrentRecordsNeverInterleave) {
  JsonLineLogger logger;
  logger.setOutput(fd_, path_);
  std::string big(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Infof("%d %s", t, big);
    });
  }
  for (auto& t : threads) t.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 800u);
  for (const auto& line : got) {
    ASSERT_TRUE(line.starts_with(R"({"level":"info","msg":")")) << line.substr(0, 40);
    ASSERT_TRUE(line.ends_with("\"}"));
    ASSERT_NE(line.find(big), std::string::npos);
  }
}

}  // namespace
}  // namespace gateway
