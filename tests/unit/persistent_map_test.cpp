// A map whose copies share nodes: after any sequence of changes it holds what a std::map
// given the same changes holds, and every copy taken along the way still holds what it
// held when it was taken.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/persistent_map.hpp"

namespace platform {
namespace {

using StringIntMap = PersistentMap<std::string, int>;
using StringIntModel = std::map<std::string, int>;

StringIntModel persistentContents(const StringIntMap& map) {
  StringIntModel out;
  map.forEach([&](const std::string& key, int value) {
    // forEach goes in ascending order: each key lands after the last one.
    EXPECT_TRUE(out.empty() || out.rbegin()->first < key) << key;
    out.emplace_hint(out.end(), key, value);
  });
  return out;
}

TEST(PersistentMapTest, ChangesMatchAStdMapAndLeaveEarlierCopiesAsTheyWere) {
  // Few keys, many changes: inserts, replacements and erases of present and absent keys
  // all happen often, at every depth of the tree.
  std::mt19937 random(20240101);
  std::uniform_int_distribution<int> keyOf(0, 299), action(0, 2);
  StringIntMap map;
  StringIntModel model;
  std::vector<std::pair<StringIntMap, StringIntModel>> copies;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(keyOf(random));
    if (action(random) == 0) {
      EXPECT_EQ(map.erase(key), model.erase(key) == 1) << key;
    } else {
      EXPECT_EQ(map.insert_or_assign(key, step), !model.contains(key)) << key;
      model.insert_or_assign(key, step);
    }
    ASSERT_EQ(map.size(), model.size());
    const int* found = map.find(std::string_view(key));
    ASSERT_EQ(found != nullptr, model.contains(key));
    if (found) {
      EXPECT_EQ(*found, model.at(key));
    }
    if (step % 500 == 0) copies.emplace_back(map, model);
  }
  EXPECT_EQ(persistentContents(map), model);
  for (const auto& [copy, held] : copies) {
    EXPECT_EQ(persistentContents(copy), held);
    EXPECT_EQ(copy.size(), held.size());
  }
  EXPECT_FALSE(map.find("absent"));
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(persistentContents(copies.back().first), copies.back().second);
}

}  // namespace
}  // namespace platform
