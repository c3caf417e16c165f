#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "proxy/cookie_store.hpp"
#include "test_support.hpp"

namespace gateway::proxy {
namespace {

namespace fs = std::filesystem;
using Items = std::map<std::string, CookieItem>;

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
      {"lang=en;  path=/a ;\xC2\xA0"
       "domain=F\xE3\x80\x80",
       "lang", "lang=en", "F", "/a"},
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
  const std::string atBound(kMaxCookieBytes, 'v'), overBound(kMaxCookieBytes + 1, 'w');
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
      {"number as key_value",
       R"({"h:1": {"a": {"key_value": 7, "cookie_key": "a", "domain": "h:1"}}})",
       {{"h:1", Items{{"a", {"", "a", "h:1", ""}}}}}},
      {"item not an object",
       R"({"h:1": {"a": "text", "b": 3, "c": null}})",
       {{"h:1", Items{{"a", {}}, {"b", {}}, {"c", {}}}}}},
      {"keys without regard to case",
       R"({"h:1": {"a": {"KEY_VALUE": "a=1", "Cookie_Key": "a", "other": 1}}})",
       {{"h:1", Items{{"a", {"a=1", "a", "", ""}}}}}},
      {"duplicate keys, later wins",
       R"({"h:1": {"a": {"key_value": "a=1"}, "a": {"key_value": "a=2"}}, "h:1": {"b": {"key_value": "b=1"}}})",
       {{"h:1", Items{{"b", {"b=1", "", "", ""}}}}}},
      {"escapes read back",
       R"({"h:1": {"a": {"key_value": "a=\u003c\u0026"}}})",
       {{"h:1", Items{{"a", {"a=<&", "", "", ""}}}}}},
      // An unpaired surrogate escape costs its character only, in keys and values alike;
      // a pair is its character, also right after an unpaired high surrogate.
      {"unpaired surrogates",
       R"({"h\udc00": {"a\ud800": {"key_value": "a=\ud800x", "cookie_key": "a\ud800\u0041"},)"
       R"( "b": {"key_value": "b=\ud800\ud83d\ude00\ude00", "path": "\\ud800"}}})",
       {{"h\xEF\xBF\xBD", Items{{"a\xEF\xBF\xBD",
                                 {"a=\xEF\xBF\xBDx",
                                  "a\xEF\xBF\xBD"
                                  "A",
                                  "", ""}},
                                {"b", {"b=\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD", "", "", "\\ud800"}}}}}},
      {"unpaired surrogate in a file cut short", R"({"h:1": {"a": {"key_value": "\ud800")", {}},
      // A field, a name or a domain key over the bound costs its item (or its key); a key
      // whose items all go stays without them.
      {"over the bound",
       R"({"h:1": {"a": {"key_value": ")" + atBound + R"("}, "b": {"path": ")" + overBound + R"("}, ")" +
           overBound + R"(": {}}, ")" + overBound + R"(": null, "h:2": {"c": {"DOMAIN": ")" + overBound +
           R"("}}})",
       {{"h:1", Items{{"a", {atBound, "", "", ""}}}}, {"h:2", Items{}}}},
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
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string read() const { return unit_support::readFile(file_); }
  void write(std::string_view content) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
  }
  // What shows whether the file was written: a rename gives it a new inode, and any
  // write or change of mode moves its change time.
  struct FileState {
    ino_t inode = 0;
    std::int64_t changedNs = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
  };
  FileState state() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) return {};
    return {info.st_ino, info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec, info.st_mode & 0777};
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }
  unit_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path file_ = dir_ / ".cookie.json";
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
  {
    std::ofstream(file_) << R"({"h:1": {"a": {"key_value": "a=1\r\nX-Evil: 1"}, "b": {"key_value": ""},
                                         "c": {"key_value": "c=3"}}, "h:2": {"d": {"key_value": ""}}})";
  }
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

TEST_F(CookieDir, UnchangedStoreIsNotRewritten) {
  CookieStore store(file_.string());
  store.load();
  store.capture({"s=1; path=/"}, "h:1");
  const FileState saved = state();
  ASSERT_NE(saved.inode, 0u);
  const std::string content = read();

  // A rolling session setting the same value, and a line that files nothing.
  store.capture({"s=1; path=/", "no pair here"}, "h:1");
  store.capture({}, "h:1");
  EXPECT_EQ(state(), saved);
  EXPECT_EQ(read(), content);

  store.capture({"s=1; path=/", "s=2; path=/"}, "h:1");
  EXPECT_NE(state().inode, saved.inode);
  EXPECT_EQ(read(), CookieStore::serialize({{"h:1", Items{{"s", {"s=2", "s", "h:1", "/"}}}}}));
  EXPECT_EQ(names(), std::set<std::string>{".cookie.json"});
}

// Loading remembers whether the file holds the store exactly as a save would write it;
// one that does not is rewritten by the next capture even when that changes nothing.
TEST_F(CookieDir, FileUnlikeTheStoreIsRewrittenByTheNextCapture) {
  const std::string saved = CookieStore::serialize({{"h:1", Items{{"s", {"s=1", "s", "h:1", "/"}}}}});
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool rewritten;
  };
  const Case cases[] = {
      {"as a save writes it", saved, 0600, false},
      {"readable by others", saved, 0644, true},
      {"laid out by hand", R"({"h:1":{"s":{"key_value":"s=1","cookie_key":"s","domain":"h:1","path":"/"}}})",
       0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.content);
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    CookieStore store(file_.string());
    store.load();
    const FileState before = state();
    store.capture({"s=1; path=/"}, "h:1");
    EXPECT_EQ(state() != before, c.rewritten);
    EXPECT_EQ(state().mode, c.rewritten ? 0600u : c.mode);
    EXPECT_EQ(read(), c.rewritten ? saved : c.content);
  }
}

TEST_F(CookieDir, LoadRemovesLeftoverTemporaryFilesOfKilledSaves) {
  write("{}");
  const std::set<std::string> leftovers = {".cookie.json.tmp-Ab3xYz", ".cookie.json.tmp-000000"};
  const std::set<std::string> others = {".cookie.json",
                                        ".cookie.json.tmp-abc",
                                        ".cookie.json.tmp-abcdefg",
                                        ".cookie.json.tmp-ab.def",
                                        "x.cookie.json.tmp-abcdef",
                                        "other.tmp-abcdef"};
  for (const auto& name : leftovers) std::ofstream(dir_ / name) << "{\n  \"h:1\": {";
  for (const auto& name : others) {
    if (name != ".cookie.json") std::ofstream(dir_ / name) << "x";
  }
  // Not a regular file, and a file that a save still holds.
  fs::create_directory(dir_ / ".cookie.json.tmp-subdir");
  const std::string live = ".cookie.json.tmp-live01";
  const int liveFd = ::open((dir_ / live).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);

  CookieStore store(file_.string());
  store.load();
  ::close(liveFd);

  std::set<std::string> want = others;
  want.insert(".cookie.json.tmp-subdir");
  want.insert(live);
  EXPECT_EQ(names(), want);
}

// The directory takes no new file, but the cookie file can be written: the save writes it
// where it stands. Permission bits do not stop root, so as root the save runs in a child
// that became an unprivileged user who owns the file but not the directory.
TEST_F(CookieDir, DirectoryWithoutRoomForANewFileGetsTheFileWrittenInPlace) {
  // Longer than what the save writes, so that a tail left behind would show.
  write(R"({"h:1": {"old": {"key_value": "old=1"}})" + std::string(4000, ' ') + "}");
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  const ino_t inode = state().inode;
  const bool root = ::geteuid() == 0;
  constexpr uid_t kUnprivileged = 65534;
  if (root) {
    ASSERT_EQ(::chown(file_.c_str(), kUnprivileged, kUnprivileged), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  } else {
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  }
  constexpr int kCannotDrop = 70, kDirectoryWritable = 71;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0)) {
      ::_exit(kCannotDrop);
    }
    std::string probe = (dir_ / "probe-XXXXXX").string();
    if (::mkstemp(probe.data()) >= 0) ::_exit(kDirectoryWritable);
    {
      CookieStore store(file_.string());
      store.load();
      store.capture({"new=2; path=/"}, "h:1");
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotDrop) GTEST_SKIP() << "cannot become an unprivileged user here";
  ASSERT_NE(WEXITSTATUS(status), kDirectoryWritable) << "the directory took a new file";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(read(), CookieStore::serialize({{"h:1", Items{{"new", {"new=2", "new", "h:1", "/"}},
                                                          {"old", {"old=1", "", "", ""}}}}}));
  EXPECT_EQ(state().inode, inode);
  EXPECT_EQ(state().mode, 0600u);
  EXPECT_EQ(names(), std::set<std::string>{".cookie.json"});
}

// Each capture sets a and b to one value; any mix of two captures would show.
TEST_F(CookieDir, ConcurrentCapturesLeaveOneWholeStoreAndReadersSeeWholeSnapshots) {
  CookieStore store(file_.string());
  store.load();
  constexpr int kWriters = 4, kCaptures = 150, kReaders = 2;
  std::atomic<int> writing = kWriters;
  std::vector<std::string> torn(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      while (writing > 0 && torn[r].empty()) {
        std::string line = store.cookieLineFor("h:1");
        if (line.empty()) continue;
        auto separator = line.find("; b=");
        if (!line.starts_with("a=") || separator == std::string::npos ||
            line.substr(2, separator - 2) != line.substr(separator + 4)) {
          torn[r] = line;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCaptures; ++i) {
        const std::string value = std::to_string(w) + "-" + std::to_string(i);
        store.capture({"a=" + value, "b=" + value}, "h:1");
      }
      --writing;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& line : torn) EXPECT_EQ(line, "");

  const CookieDomains last = store.snapshot();
  EXPECT_EQ(read(), CookieStore::serialize(last));
  const auto& items = *last.at("h:1");
  EXPECT_EQ(items.at("a").KeyValue.substr(2), items.at("b").KeyValue.substr(2));
  EXPECT_EQ(names(), std::set<std::string>{".cookie.json"});
}

// Readers keep a snapshot per thread: a thread that read before a capture sees it after,
// and one thread reading two stores gets each store's own cookies.
TEST_F(CookieDir, ACaptureIsSeenByEveryLaterReadOfEveryThread) {
  CookieStore first(file_.string());
  CookieStore second((dir_ / "second.json").string());
  first.capture({"a=1"}, "h:1");
  second.capture({"a=2"}, "h:1");

  std::promise<void> captured;
  std::promise<std::string> before;
  auto after = std::async(std::launch::async, [&] {
    before.set_value(first.cookieLineFor("h:1") + " " + second.cookieLineFor("h:1"));
    captured.get_future().wait();
    return first.cookieLineFor("h:1") + " " + second.cookieLineFor("h:1") + " " + first.cookieLineFor("h:1");
  });
  EXPECT_EQ(before.get_future().get(), "a=1 a=2");
  first.capture({"a=3"}, "h:1");
  captured.set_value();
  EXPECT_EQ(after.get(), "a=3 a=2 a=3");
}

// A process killed at any moment while it saves leaves either the old or the new store.
TEST_F(CookieDir, KilledWhileSavingNeverLeavesADamagedFile) {
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CookieStore store(file_.string());
      store.load();
      const std::string value(200, 'v');
      for (int i = 0;; ++i) {
        std::string line(1, 'c');
        line += std::to_string(i % 500);
        line += '=';
        line += value;
        store.capture({std::move(line)}, "h:1");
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
