// Values read on every request from every loop and replaced by rare writers: readers see
// whole snapshots only, and every reader sees a publication from its next read on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/read_mostly.hpp"

namespace platform {
namespace {

TEST(ReadMostlyTest, ReadersSeeWholeSnapshotsAndTheLatestAfterItIsPublished) {
  // Every publication sets all keys to one value; a torn read would mix two.
  ReadMostly<std::map<int, int>> table(std::map<int, int>{{0, 0}, {1, 0}, {2, 0}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        table.read([&](const std::map<int, int>& m) {
          if (m.at(0) != m.at(1) || m.at(1) != m.at(2) || m.at(0) < last) ++torn;
          last = m.at(0);
        });
      }
    });
  }
  for (int v = 1; v <= 2000; ++v) {
    table.update([v](std::map<int, int>& m) {
      for (auto& [key, value] : m) value = v;
    });
    // The writer's own next read sees what it published.
    EXPECT_EQ(table.read([](const std::map<int, int>& m) { return m.at(2); }), v);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // A thread that starts reading now sees the last publication.
  int seen = 0;
  std::thread([&] { seen = table.read([](const std::map<int, int>& m) { return m.at(0); }); }).join();
  EXPECT_EQ(seen, 2000);
}

TEST(ReadMostlyTest, ManyValuesReadOnOneThreadKeepTheirOwnSnapshots) {
  // More values than a thread keeps snapshots of: each read still sees its own value.
  std::vector<std::unique_ptr<ReadMostly<std::string>>> values;
  for (int i = 0; i < 20; ++i) values.push_back(std::make_unique<ReadMostly<std::string>>(std::to_string(i)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      values[i]->update([&](std::string& s) { s = std::to_string(i) + "." + std::to_string(round); });
      for (int j = 0; j <= i; ++j) {
        std::string expected = std::to_string(j) + "." + std::to_string(round);
        EXPECT_EQ(values[j]->read([](const std::string& s) { return s; }), expected);
      }
    }
  }
}

// A writer that is still copying or editing holds up no reader: a thread that has to
// fetch the value anew gets the one published before.
TEST(ReadMostlyTest, ReadersDoNotWaitForAWriterThatIsEditing) {
  ReadMostly<std::string> value(std::string("before"));
  std::promise<void> editing, release;
  std::thread writer([&] {
    value.update([&](std::string& s) {
      editing.set_value();
      release.get_future().wait();
      s = "after";
    });
  });
  editing.get_future().wait();
  auto read =
      std::async(std::launch::async, [&] { return value.read([](const std::string& s) { return s; }); });
  const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get(), "before");
  EXPECT_EQ(value.read([](const std::string& s) { return s; }), "after");
}

}  // namespace
}  // namespace platform
