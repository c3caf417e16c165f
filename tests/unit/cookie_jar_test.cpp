// The jar's bounds: which cookie makes room for a new one, per domain key and over the
// whole jar, and what domain keys without cookies count for.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "proxy/cookie_jar.hpp"

namespace gateway::proxy {
namespace {

CookieItem cookieOf(const std::string& domain, const std::string& name, const std::string& value = "1") {
  return {name + "=" + value, name, domain, "/"};
}

bool fileCookie(CookieJar& jar, const std::string& domain, const std::string& name,
                const std::string& value = "1") {
  return jar.file(domain, name, cookieOf(domain, name, value));
}

// The names under each domain key; "-" for a key without an inner map.
std::map<std::string, std::set<std::string>> jarNames(CookieJar& jar) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [domain, cookies] : jar.contents()) {
    auto& names = out[domain];
    if (!cookies) names.insert("-");
    if (cookies) {
      for (const auto& [name, item] : *cookies) names.insert(name);
    }
  }
  return out;
}

std::size_t jarCookieCount(CookieJar& jar) {
  std::size_t n = 0;
  for (const auto& [domain, cookies] : jar.contents()) n += cookies ? cookies->size() : 0;
  return n;
}

TEST(CookieJarTest, AFullDomainKeyGivesUpItsLeastRecentlySetCookie) {
  CookieJar jar;
  ASSERT_TRUE(fileCookie(jar, "other", "x"));
  for (int i = 0; i < 180; ++i) ASSERT_TRUE(fileCookie(jar, "d", "c" + std::to_string(i)));
  // Set again unchanged: nothing to publish, but it is the most recent now.
  EXPECT_FALSE(fileCookie(jar, "d", "c0"));
  EXPECT_TRUE(fileCookie(jar, "d", "c180"));
  // Replaced with a new value: the most recent too.
  EXPECT_TRUE(fileCookie(jar, "d", "c2", "2"));
  EXPECT_TRUE(fileCookie(jar, "d", "c181"));

  auto names = jarNames(jar);
  EXPECT_EQ(names["d"].size(), 180u);
  for (const char* gone : {"c1", "c3"}) EXPECT_FALSE(names["d"].contains(gone)) << gone;
  for (const char* kept : {"c0", "c2", "c4", "c180", "c181"}) EXPECT_TRUE(names["d"].contains(kept)) << kept;
  // The older cookie of another domain key is not touched.
  EXPECT_EQ(names["other"], std::set<std::string>{"x"});
  EXPECT_EQ(jar.contents().at("d")->at("c2").KeyValue, "c2=2");
}

TEST(CookieJarTest, AFullJarGivesUpItsLeastRecentlySetCookie) {
  CookieJar jar;
  ASSERT_TRUE(fileCookie(jar, "lone", "only"));
  // 2,999 more over twenty domain keys, none of them full.
  for (int i = 0; i < 2999; ++i) {
    ASSERT_TRUE(fileCookie(jar, "d" + std::to_string(i / 150), "c" + std::to_string(i % 150)));
  }
  ASSERT_EQ(jarCookieCount(jar), kMaxCookies);

  // The oldest goes, and its domain key with it.
  EXPECT_TRUE(fileCookie(jar, "new", "a"));
  EXPECT_FALSE(jarNames(jar).contains("lone"));
  // d0's c0 is set again, so d0's c1 is the oldest now.
  EXPECT_FALSE(fileCookie(jar, "d0", "c0"));
  EXPECT_TRUE(fileCookie(jar, "new", "b"));

  auto names = jarNames(jar);
  EXPECT_EQ(jarCookieCount(jar), kMaxCookies);
  EXPECT_TRUE(names["d0"].contains("c0"));
  EXPECT_FALSE(names["d0"].contains("c1"));
  EXPECT_TRUE(names["d0"].contains("c2"));
  EXPECT_EQ(names["new"], (std::set<std::string>{"a", "b"}));
}

TEST(CookieJarTest, DomainKeysWithoutCookiesTakeOnlySpareRoomAndGoFirst) {
  CookieJar jar;
  jar.addWithoutCookies("n2", true);
  jar.addWithoutCookies("n1", false);
  jar.addWithoutCookies("n3", false);
  // Two thousand nine hundred and ninety-seven cookies: with the three keys, a full jar.
  for (int i = 0; i < 2997; ++i) {
    ASSERT_TRUE(fileCookie(jar, "d" + std::to_string(i / 100), "c" + std::to_string(i % 100)));
  }
  jar.addWithoutCookies("n4", false);
  EXPECT_FALSE(jarNames(jar).contains("n4"));

  // A key without cookies that gets one takes no room from anyone.
  EXPECT_TRUE(fileCookie(jar, "n3", "x"));
  auto names = jarNames(jar);
  EXPECT_EQ(names["n3"], std::set<std::string>{"x"});
  EXPECT_EQ(names["n1"], std::set<std::string>{"-"});
  EXPECT_EQ(names["n2"], std::set<std::string>{});
  EXPECT_TRUE(names["d0"].contains("c0"));

  // New cookies push out the keys without cookies, in byte order, before any cookie.
  EXPECT_TRUE(fileCookie(jar, "new", "a"));
  EXPECT_FALSE(jarNames(jar).contains("n1"));
  EXPECT_TRUE(jarNames(jar).contains("n2"));
  EXPECT_TRUE(fileCookie(jar, "new", "b"));
  EXPECT_FALSE(jarNames(jar).contains("n2"));
  EXPECT_TRUE(jarNames(jar).at("d0").contains("c0"));
  EXPECT_TRUE(fileCookie(jar, "new", "c"));
  EXPECT_FALSE(jarNames(jar).at("d0").contains("c0"));
  EXPECT_EQ(jarCookieCount(jar), kMaxCookies);
}

// What readers hold: a published value never changes, and domain keys that a change does
// not touch stay the same objects in the next one.
TEST(CookieJarTest, PublishedDomainsStayAsTheyWereAndShareWhatDidNotChange) {
  CookieJar jar;
  fileCookie(jar, "a", "x");
  fileCookie(jar, "b", "y");
  const CookieJar::Domains before = jar.domains();
  const CookieDomains held = CookieJar::contentsOf(before);

  fileCookie(jar, "a", "x", "2");
  fileCookie(jar, "c", "z");
  const CookieJar::Domains& after = jar.domains();
  EXPECT_EQ(CookieJar::contentsOf(before), held);
  EXPECT_EQ((*after.find("a"))->line, "x=2");
  EXPECT_EQ((*before.find("a"))->line, "x=1");
  EXPECT_EQ(after.find("b")->get(), before.find("b")->get());
  EXPECT_NE(after.find("a")->get(), before.find("a")->get());
}

}  // namespace
}  // namespace gateway::proxy
