#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "proxy/cookie_store.hpp"

namespace gateway::proxy {
namespace {

namespace fs = std::filesystem;

TEST(ParseCookieTest, WorkedExamples) {
  struct Case {
    const char* line;
    const char* name;
    const char* keyValue;
    const char* domain;
    const char* path;
  };
  const Case cases[] = {
      {"lang=en; path=/app; HttpOnly", "lang", "lang=en", "D", "/app"},
      {"lang=en; Path=/app", "lang", "lang=en", "D", ""},
      {"lang=en; domain=E", "lang", "lang=en", "E", ""},
      {"lang=en; domain=", "lang", "lang=en", "", ""},
      {"lang=; path=/", "", "", "D", "/"},
      {"a=b=c", "a=b", "a=b=c", "D", ""},
      {"k=v==", "k=v", "k=v==", "D", ""},
      {"x y=z; path=/", "y", "y=z", "D", "/"},
      {"lang=en;  path=/a ;\xC2\xA0" "domain=F\xE3\x80\x80", "lang", "lang=en", "F", "/a"},
      {"lang=en; domain =E; path=/a; path=/b", "lang", "lang=en", "D", "/b"},
      {"a\tb=c\vd", "b", "b=c\vd", "D", ""},
  };
  for (const auto& c : cases) {
    CookieItem item = parseCookie(c.line, "D");
    EXPECT_EQ(item, (CookieItem{c.keyValue, c.name, c.domain, c.path})) << c.line;
  }
}

TEST(ParseCookieTest, HostileLineReturnsQuickly) {
  std::string line(100 * 1024, 'a');
  line.append(std::string(100 * 1024, ' '));
  auto start = std::chrono::steady_clock::now();
  CookieItem item = parseCookie(line, "D");
  EXPECT_TRUE(item.CookieKey.empty());
  // Linear time: far below what a backtracking engine would need for this input.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CookieFileTest, LoadingRules) {
  using Items = std::map<std::string, CookieItem>;
  struct Case {
    const char* name;
    std::string content;
    CookieDomains want;
  };
  const std::vector<Case> cases = {
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"empty file", "", {}},
      {"array", "[1,2]", {}},
      {"cut short", R"({"h:1": {"a": {"key_value": "a=1")", {}},
      {"trailing junk", R"({"h:1": null} x)", {}},
      {"number as domain value",
       R"({"h:1": 5, "h:2": {"a": {"key_value":"a=1","cookie_key":"a","domain":"h:2","path":"/"}}})",
       {{"h:1", std::nullopt}, {"h:2", Items{{"a", {"a=1", "a", "h:2", "/"}}}}}},
      {"number as key_value", R"({"h:1": {"a": {"key_value": 7, "cookie_key": "a", "domain": "h:1"}}})",
       {{"h:1", Items{{"a", {"", "a", "h:1", ""}}}}}},
      {"item not an object", R"({"h:1": {"a": "text", "b": 3, "c": null}})",
       {{"h:1", Items{{"a", {}}, {"b", {}}, {"c", {}}}}}},
      {"keys without regard to case", R"({"h:1": {"a": {"KEY_VALUE": "a=1", "Cookie_Key": "a", "other": 1}}})",
       {{"h:1", Items{{"a", {"a=1", "a", "", ""}}}}}},
      {"duplicate keys, later wins",
       R"({"h:1": {"a": {"key_value": "a=1"}, "a": {"key_value": "a=2"}}, "h:1": {"b": {"key_value": "b=1"}}})",
       {{"h:1", Items{{"b", {"b=1", "", "", ""}}}}}},
      {"escapes read back", R"({"h:1": {"a": {"key_value": "a=\u003c\u0026"}}})",
       {{"h:1", Items{{"a", {"a=<&", "", "", ""}}}}}},
      // An unpaired surrogate escape costs its character only, in keys and values alike;
      // a pair is its character, also right after an unpaired high surrogate.
      {"unpaired surrogates",
       R"({"h\udc00": {"a\ud800": {"key_value": "a=\ud800x", "cookie_key": "a\ud800\u0041"},)"
       R"( "b": {"key_value": "b=\ud800\ud83d\ude00\ude00", "path": "\\ud800"}}})",
       {{"h\xEF\xBF\xBD", Items{{"a\xEF\xBF\xBD", {"a=\xEF\xBF\xBDx", "a\xEF\xBF\xBD" "A", "", ""}},
                               {"b", {"b=\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD", "", "", "\\ud800"}}}}}},
      {"unpaired surrogate in a file cut short", R"({"h:1": {"a": {"key_value": "\ud800")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieStore::decode(c.content), c.want) << c.name;
}

TEST(CookieFileTest, TenLineLayout) {
  CookieDomains one{{"D", std::map<std::string, CookieItem>{{"N", {"N=V", "N", "D", "P"}}}}};
  EXPECT_EQ(CookieStore::serialize(one),
            "{\n"
            "  \"D\": {\n"
            "    \"N\": {\n"
            "      \"key_value\": \"N=V\",\n"
            "      \"cookie_key\": \"N\",\n"
            "      \"domain\": \"D\",\n"
            "      \"path\": \"P\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(CookieStore::serialize({}), "{}");
}

TEST(CookieFileTest, SeveralDomainsNullAndEscapes) {
  CookieDomains store{
      {"z:2", std::map<std::string, CookieItem>{{"b", {"b=<&>", "b", "z:2", ""}},
                                                {"a", {"a=\xff", "a", "z:2", "/"}}}},
      {"a:1", std::nullopt},
      {"m:3", std::map<std::string, CookieItem>{}},
  };
  EXPECT_EQ(CookieStore::serialize(store),
            "{\n"
            "  \"a:1\": null,\n"
            "  \"m:3\": {},\n"
            "  \"z:2\": {\n"
            "    \"a\": {\n"
            "      \"key_value\": \"a=\\ufffd\",\n"
            "      \"cookie_key\": \"a\",\n"
            "      \"domain\": \"z:2\",\n"
            "      \"path\": \"/\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"key_value\": \"b=\\u003c\\u0026\\u003e\",\n"
            "      \"cookie_key\": \"b\",\n"
            "      \"domain\": \"z:2\",\n"
            "      \"path\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
}

class CookieDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cookie-store-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    dir_ = name;
    file_ = dir_ / ".cookie.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(CookieDir, CaptureFilesSavesOwnerOnlyAndReloads) {
  // An existing file with wider permissions is replaced by an owner-only one.
  { std::ofstream(file_) << "{}"; }
  ::chmod(file_.c_str(), 0644);
  CookieStore store(file_.string());
  store.load();
  store.capture({"lang=en; path=/", "theme=dark", "lang=fr", "=x", "bad; domain=E"}, "h:1");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.cookieLineFor("h:1"), "lang=fr; theme=dark");
  EXPECT_EQ(store.cookieLineFor("h:2"), "");

  CookieStore reloaded(file_.string());
  reloaded.load();
  EXPECT_EQ(reloaded.snapshot(), store.snapshot());
  // Nothing but the store is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(CookieDir, UnsafeOrEmptyItemsAreNeverSent) {
  { std::ofstream(file_) << R"({"h:1": {"a": {"key_value": "a=1\r\nX-Evil: 1"}, "b": {"key_value": ""},
                                         "c": {"key_value": "c=3"}}, "h:2": {"d": {"key_value": ""}}})"; }
  CookieStore store(file_.string());
  store.load();
  EXPECT_EQ(store.cookieLineFor("h:1"), "c=3");
  EXPECT_EQ(store.cookieLineFor("h:2"), "");
}

TEST_F(CookieDir, FailedSaveKeepsCookiesInMemoryAndLeavesNoTemporaryFile) {
  fs::path sub = dir_ / "missing-dir" / ".cookie.json";
  CookieStore store(sub.string());
  store.capture({"a=1"}, "h:1");
  EXPECT_EQ(store.cookieLineFor("h:1"), "a=1");
  EXPECT_FALSE(fs::exists(sub));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// A process killed at any moment while it saves leaves either the old or the new store.
TEST_F(CookieDir, KilledWhileSavingNeverLeavesADamagedFile) {
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CookieStore store(file_.string());
      store.load();
      for (int i = 0;; ++i) {
        store.capture({"c" + std::to_string(i % 500) + "=" + std::string(200, 'v')}, "h:1");
      }
    }
    ::usleep(static_cast<useconds_t>(2000 + round * 1500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string content = read();
    if (content.empty()) continue;  // killed before the first save
    ASSERT_EQ(content.front(), '{');
    ASSERT_EQ(content.back(), '}') << "round " << round;
    auto decoded = CookieStore::decode(content);
    ASSERT_EQ(CookieStore::serialize(decoded), content) << "round " << round;
  }
}

}  // namespace
}  // namespace gateway::proxy
