#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/file_replace.hpp"
#include "test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackgroundFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string read() const { return unit_support::readFile(path_); }
  unit_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const std::string path_ = (dir_ / "state.json").string();
};

// While one write is held up, requests return at once, and all of them are served by
// the one write that follows, of the content newest when it starts.
TEST_F(BackgroundFileWriterTest, RequestsDuringAWriteAreServedByOneMoreWrite) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int calls = 0;
  std::promise<void> firstStarted;
  BackgroundFileWriter writer(path_, [&] {
    std::unique_lock lock(mutex);
    const int call = ++calls;
    if (call == 1) {
      firstStarted.set_value();
      released.wait(lock, [&] { return release; });
    }
    return BackgroundFileWriter::Content{static_cast<std::uint64_t>(call), "content " + std::to_string(call)};
  });

  const std::uint64_t first = writer.request();
  ASSERT_EQ(firstStarted.get_future().wait_for(10s), std::future_status::ready);
  constexpr int kLater = 5;
  std::promise<void> allServed;
  int served = 0;
  for (int i = 0; i < kLater; ++i) {
    writer.whenServed(writer.request(), [&] {
      if (++served == kLater) allServed.set_value();
    });
  }
  EXPECT_EQ(writer.written(), 0u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_EQ(allServed.get_future().wait_for(10s), std::future_status::ready);

  EXPECT_EQ(calls, 2);
  EXPECT_EQ(writer.written(), 2u);
  EXPECT_EQ(read(), "content 2");
  // A ticket served already runs its callback at once, on the caller's thread.
  bool ran = false;
  writer.whenServed(first, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A write that fails still serves its requests (nobody waits forever) and leaves
// written() where it was, so that the owner knows to ask again.
TEST_F(BackgroundFileWriterTest, FailedWriteServesItsRequestsAndCountsNothing) {
  BackgroundFileWriter writer((dir_ / "missing" / "state.json").string(), [] {
    return BackgroundFileWriter::Content{7, "x"};
  });
  std::promise<void> served;
  writer.whenServed(writer.request(), [&] { served.set_value(); });
  ASSERT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.written(), 0u);
}

// A change that no later request follows still reaches the file once writing works
// again: the writer tries again by itself.
TEST_F(BackgroundFileWriterTest, FailedWriteIsMadeAgainWithoutAnotherRequest) {
  const fs::path later = dir_ / "later";
  BackgroundFileWriter writer((later / "state.json").string(), [] {
    return BackgroundFileWriter::Content{3, "kept"};
  });
  std::promise<void> served;
  writer.whenServed(writer.request(), [&] { served.set_value(); });
  ASSERT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.written(), 0u);
  fs::create_directory(later);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (writer.written() != 3u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(writer.written(), 3u);
  EXPECT_EQ(unit_support::readFile((later / "state.json").string()), "kept");
}

// Requests still owed when the writer goes are written before its thread ends.
TEST_F(BackgroundFileWriterTest, DestructionWritesWhatIsOwed) {
  {
    BackgroundFileWriter writer(path_, [] { return BackgroundFileWriter::Content{1, "owed"}; });
    writer.request();
  }
  EXPECT_EQ(read(), "owed");
}

}  // namespace
}  // namespace platform
