/*
 * Checks how a request path picks its target: the first segment is the route key, the table maps
 * the key to an entry, and the default rewrite takes the key off the path again. Options tie these
 * together, starting from defaults that option functions then change. The table tests replace an
 * entry while an earlier result is still held, since a request may go on using what it found.
 */
#include <gtest/gtest.h>

#include "proxy/options.hpp"

namespace gateway::proxy {
namespace {

// Leading slashes are skipped however many there are, letter case is kept, and a path without a
// segment gives an empty key.
TEST(RouteKeyTest, FirstSegmentOfTheDecodedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/users/7", "api"}, {"///mod/x", "mod"}, {"/mod", "mod"}, {"/", ""}, {"", ""}, {"/API/x", "API"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(routeKey(path), key) << path;
}

TEST(DefaultRewriteTest, RemovesTheRouteKeyAndCleansWhatRemains) {
  // The results are those of cleaning the remainder without its leading slash and then putting the
  // slash back. For /mod/a/../../b the remainder a/../../b cleans to ../b and gives /../b, so a
  // step above the root is kept. Likewise a/.. cleans to a dot and gives "/.", while an empty
  // remainder gives "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/mod", "/"},          {"/mod/", "/"},        {"/mod/a/b/", "/a/b"}, {"/mod//a", "/a"},
      {"/mod/a/./b", "/a/b"}, {"/mod/a/../b", "/b"}, {"/mod/a/..", "/."},   {"/mod/../x", "/../x"},
      {"///mod/a", "/a"},     {"/mod/a/b", "/a/b"},  {"/mod///", "/"},      {"/mod/a/../../b", "/../b"},
  };
  for (const auto& [path, want] : cases) {
    platform::http::Request request;
    request.path = path;
    request.target = std::string(path) + "?q=1";
    // The old raw path still spells the route key, so it has to be emptied along with the change
    // of path.
    request.rawPath = path;
    request.host = "127.0.0.1:8003";
    rewriteWithoutRouteKey(request);
    EXPECT_EQ(request.path, want) << path;
    EXPECT_TRUE(request.rawPath.empty()) << path;
    EXPECT_TRUE(request.host.empty()) << path;
  }
}

TEST(DefaultRewriteTest, RewritesTheRequestTargetTextByTheSameSteps) {
  platform::http::Request request;
  request.path = "/mod/a/b";
  // The target is a string of its own beside path, so changing one does not change the other.
  request.target = "/mod/a/b";
  rewriteWithoutRouteKey(request);
  EXPECT_EQ(request.target, "/a/b");
}

TEST(OptionsTest, NewDefaultThenOptionFuncsInOrder) {
  RouteTable table;
  // The functions run in list order on one object: "+second" is appended to "first", whereas the
  // reverse order would leave just "first". The table is held by pointer and must outlive the
  // options.
  Options options = applyOptions({
      [&](Options& o) { o.targetConfigMap = &table; },
      [](Options& o) { o.defaultTarget = "first"; },
      [](Options& o) { o.defaultTarget += "+second"; },
  });
  EXPECT_EQ(options.targetConfigMap, &table);
  EXPECT_EQ(options.defaultTarget, "first+second");
  // No function above sets the logger, the rewrite or the key function, so these come from the
  // defaults.
  ASSERT_TRUE(options.logger);
  ASSERT_TRUE(options.defaultRewrite);
  auto routed = options.targetRegexpFunc("/api/x");
  EXPECT_EQ(routed.key, "api");
  EXPECT_FALSE(routed.error);
}

TEST(RouteTableTest, LookupCopiesAndStoreReplaces) {
  RouteTable table;
  EXPECT_FALSE(table.lookup("mod"));
  table.store("mod", ConfigMap{"http://127.0.0.1:9100", {}, {}});
  // Taken before the second store, so it must still show port 9100 afterwards, while a new lookup
  // shows 9200.
  auto copy = table.lookup("mod");
  table.store("mod", ConfigMap{"http://127.0.0.1:9200", {}, {}});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ProxyUrl, "http://127.0.0.1:9100");
  EXPECT_EQ(table.lookup("mod")->ProxyUrl, "http://127.0.0.1:9200");
  // Keys are matched with their letter case, so "Mod" does not find "mod".
  EXPECT_FALSE(table.lookup("Mod"));
}

// The entry a request holds keeps the target it was stored with, parsed once; a target
// that does not parse is kept with its failure, for the record that reports it.
TEST(RouteTableTest, FoundEntriesCarryTheirTargetParsedAndOutliveAStore) {
  RouteTable table;
  table.store("mod", ConfigMap{"http://127.0.0.1:9100/base?k=1", {}, {}});
  table.store("bad", ConfigMap{"http://h:abc", {}, {}});
  auto held = table.find("mod");
  table.store("mod", ConfigMap{"http://127.0.0.1:9200", {}, {}});
  ASSERT_TRUE(held && held->target.url);
  EXPECT_EQ(held->target.text, "http://127.0.0.1:9100/base?k=1");
  EXPECT_EQ(held->target.url->host, "127.0.0.1:9100");
  EXPECT_EQ(held->target.url->path, "/base");
  EXPECT_EQ(table.find("mod")->target.url->host, "127.0.0.1:9200");
  auto bad = table.find("bad");
  ASSERT_TRUE(bad);
  // The entry is found although its target did not parse; callers must check target.url before
  // using it.
  ASSERT_FALSE(bad->target.url);
  EXPECT_EQ(bad->target.url.error().message, "parse \"http://h:abc\": invalid port or host");
  EXPECT_FALSE(table.find("Mod"));
}

}  // namespace
}  // namespace gateway::proxy
