#include "platform/log/line_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/line_writer_wait.hpp"

namespace {

namespace asio = boost::asio;

// A line made while another thread writes is handed over: its maker goes on at once, the
// writing thread writes it right after its own, and a coroutine waiting for it resumes on
// its own loop only then. A line made while nobody writes is written at once.
TEST(LineWriterTest, ALineMadeDuringAWriteIsWrittenNextByTheWritingThread) {
  std::vector<std::string> file;
  std::vector<std::thread::id> writers;
  std::promise<void> firstEntered, releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  int outcomes = 0;
  platform::LineWriter writer(
      [&](std::string_view line) {
        if (file.empty()) {
          firstEntered.set_value();
          released.wait();
        }
        file.emplace_back(line);
        writers.push_back(std::this_thread::get_id());
        return 0;
      },
      [&](std::string_view, int failure) { outcomes += failure == 0; });

  std::thread first([&] {
    std::string line = "first\n";
    EXPECT_FALSE(writer.write(line));
  });
  firstEntered.get_future().wait();

  std::string line = "second\n";
  platform::PendingLine pending = writer.write(line);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(line.empty());
  EXPECT_FALSE(pending.written());

  asio::io_context loop;
  bool resumed = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await platform::waitWritten(pending);
        resumed = true;
        EXPECT_EQ(file.size(), 2u);
      },
      asio::detached);
  loop.poll();  // Suspended: the line is not written yet, and the wait keeps the loop busy.
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(loop.stopped());

  releaseFirst.set_value();
  loop.run();  // Returns once the resumption posted by the writing thread has run.
  first.join();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(file, (std::vector<std::string>{"first\n", "second\n"}));
  EXPECT_EQ(writers[0], writers[1]);
  EXPECT_NE(writers[1], std::this_thread::get_id());
  EXPECT_EQ(outcomes, 2);

  std::string third = "third\n";
  EXPECT_FALSE(writer.write(third));
  EXPECT_EQ(file.back(), "third\n");
  EXPECT_EQ(writers.back(), std::this_thread::get_id());
}

// A maker whose line is handed over gets back the room of a line handed over and written
// before: making lines of one size allocates nothing once the first is written.
TEST(LineWriterTest, AHandedOverLineLeavesItsMakerTheRoomOfOneWrittenBefore) {
  struct Hold {
    std::promise<void> entered, release;
  };
  Hold* hold = nullptr;
  platform::LineWriter writer(
      [&](std::string_view line) {
        if (line == "hold\n") {
          hold->entered.set_value();
          hold->release.get_future().wait();
        }
        return 0;
      },
      [](std::string_view, int) {});
  // Runs `during` while another thread's write is in progress, then lets that thread
  // write what was handed over.
  const auto whileWriting = [&](auto during) {
    Hold held;
    hold = &held;
    std::thread holder([&] {
      std::string line = "hold\n";
      EXPECT_FALSE(writer.write(line));
    });
    held.entered.get_future().wait();
    during();
    held.release.set_value();
    holder.join();
  };
  const std::string big(300000, 'x');
  std::string line = big;
  whileWriting([&] { EXPECT_TRUE(writer.write(line)); });
  EXPECT_LT(line.capacity(), big.size());  // Nothing was written before it.
  line = "next\n";
  whileWriting([&] {
    EXPECT_TRUE(writer.write(line));
    EXPECT_TRUE(line.empty());
    EXPECT_GE(line.capacity(), big.size());
  });
}

}  // namespace
