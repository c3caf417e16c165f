// Feeds arbitrary bytes to the cookie store as the content of its file, and each line of
// them to the Set-Cookie reader. Whatever the file holds, loading must not fail and must
// give what decode() gives for that text; saving that store and loading the file again
// must give the same store, and saving writes exactly serialize() of it. A text that the
// JSON parser takes as it stands holds no unpaired surrogate escape, so the rewrite of
// such escapes must leave it byte for byte. The lines go
// through parseCookie() one by one, then through capture() (which saves), after which a
// fresh load must again give the store in memory whenever the lines were valid UTF-8 (the
// file replaces other bytes with U+FFFD). No cookie line sent upstream may hold bytes that
// would split a header.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "platform/text/json_escape.hpp"
#include "platform/text/text.hpp"
#include "proxy/cookie_store.hpp"

namespace {

using gateway::proxy::CookieDomains;
using gateway::proxy::CookieItem;
using gateway::proxy::CookieStore;

// Several checks share each function here, and the optimiser merges their traps, so the
// stack alone would not say which one failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cookie_file: %s\n", what);
  __builtin_trap();
}

// The store's file lives in a directory of this process's own, on a memory file system
// where there is one, since every input is written, saved and read back more than once.
std::string& cookiePath() {
  static std::string path;
  return path;
}

void removeDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(cookiePath()).parent_path(), ignored);
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write the cookie file");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read the cookie file");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool hasCookieSpace(std::string_view s) { return s.find_first_of(";\t\n\f\r ") != s.npos; }

// What parseCookie() promises for any line: a name and value (both non-empty, without ';'
// or white space) joined by '=' taken from the text before the first ';', or neither; the
// default domain unless the line names one; a path only when the line names one.
void checkParsed(const CookieItem& item, std::string_view line, std::string_view defaultDomain) {
  std::string_view first = line.substr(0, line.find(';'));
  if (item.CookieKey.empty() != item.KeyValue.empty()) {
    fail("name without KeyValue or KeyValue without name");
  }
  if (!item.CookieKey.empty()) {
    std::string_view keyValue = item.KeyValue;
    if (!keyValue.starts_with(item.CookieKey + "=")) {
      fail("KeyValue does not start with the name and '='");
    }
    std::string_view value = keyValue.substr(item.CookieKey.size() + 1);
    if (value.empty() || hasCookieSpace(value) || hasCookieSpace(item.CookieKey)) {
      fail("empty value, or ';' or white space in name or value");
    }
    if (first.find(keyValue) == std::string_view::npos) {
      fail("KeyValue not from the text before the first ';'");
    }
  }
  if (item.Domain != defaultDomain && line.find("domain=" + item.Domain) == line.npos) {
    fail("domain not the default nor named by the line");
  }
  if (!item.Path.empty() && line.find("path=" + item.Path) == line.npos) {
    fail("path not named by the line");
  }
}

void checkCookieLines(CookieStore& store, const CookieDomains& domains) {
  for (const auto& [domain, cookies] : domains) {
    std::string line = store.cookieLineFor(domain);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail("cookie line with CR, LF or NUL");
    }
    if (!cookies && !line.empty()) fail("cookie line for a domain without cookies");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = std::string(base) + "/cookie-file-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  cookiePath() = dir + "/.cookie.json";
  std::atexit(removeDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string& path = cookiePath();

  {
    boost::json::parse_options options;
    options.max_depth = 10000;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    boost::json::parse(boost::json::string_view(content.data(), content.size()), ec, {}, options);
    if (!ec && platform::json::replaceUnpairedSurrogateEscapes(content) != content) {
      fail("surrogate rewrite changed a document the parser takes");
    }
  }

  writeFile(path, content);
  CookieStore store(path);
  store.load();
  const CookieDomains loaded = store.snapshot();
  if (loaded != CookieStore::decode(content)) fail("load() differs from decode()");
  checkCookieLines(store, loaded);

  // capture() with no values leaves the file holding the store as it is: it writes it
  // unless the file held exactly that already.
  store.capture({}, "h:1");
  if (readFile(path) != CookieStore::serialize(loaded)) {
    fail("saved file is not serialize() of the store");
  }
  {
    CookieStore reloaded(path);
    reloaded.load();
    if (reloaded.snapshot() != loaded) fail("save then reload changed the store");
  }

  std::vector<std::string_view> lines;
  for (std::string_view rest = content;;) {
    auto newline = rest.find('\n');
    lines.push_back(rest.substr(0, newline));
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  for (std::string_view line : lines) {
    checkParsed(gateway::proxy::parseCookie(line, "h:1"), line, "h:1");
  }

  store.capture(lines, "h:1");
  const CookieDomains captured = store.snapshot();
  checkCookieLines(store, captured);
  CookieStore reloaded(path);
  reloaded.load();
  if (platform::isValidUtf8(content) && reloaded.snapshot() != captured) {
    fail("captured cookies changed by save and reload");
  }
  return 0;
}
