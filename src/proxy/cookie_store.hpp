#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::proxy {

// One stored cookie. `KeyValue` is the cookie as it is sent back: name, "=", value.
struct CookieItem {
  std::string KeyValue;
  std::string CookieKey;
  std::string Domain;
  std::string Path;

  bool operator==(const CookieItem&) const = default;
};

// Domain key -> cookie name -> item. A domain key may hold no inner map at all (read as
// null from the file); it then holds no cookies.
using CookieDomains = std::map<std::string, std::optional<std::map<std::string, CookieItem>>>;

// The path of the cookie file, relative to the working directory.
inline constexpr const char* cookieFile = ".cookie.json";

// The process-wide cookie store. One lock covers the map and the writing of the file.
class CookieStore {
 public:
  explicit CookieStore(std::string path) : path_(std::move(path)) {}

  // Reads the file into the store; a missing or damaged file gives an empty store (or
  // what could be taken from it). Runs before any request exists.
  void load();

  // The KeyValues stored under a domain key joined with "; ", leaving out empty ones and
  // any that may not stand in a header (CR, LF, NUL). Empty when there are none.
  std::string cookieLineFor(std::string_view domain);

  // Files each Set-Cookie value under its domain key and name (the default domain when
  // the cookie names none), then saves the whole store, all under the one lock.
  void capture(const std::vector<std::string_view>& setCookieValues, std::string_view defaultDomain);

  CookieDomains snapshot();
  void replaceForTest(CookieDomains domains);

  // The file layout: two-space indent, keys in ascending byte order, no final line feed.
  static std::string serialize(const CookieDomains& domains);
  // Decodes a file's content by the loading rules.
  static CookieDomains decode(std::string_view content);

 private:
  // Writes the store to a temporary file beside the cookie file and renames it over it,
  // so that a crash leaves either the old or the new store. Returns false on failure.
  bool saveLocked();

  std::mutex mutex_;
  CookieDomains domains_;
  std::string path_;
};

extern CookieStore cookieMap;

// Parses one Set-Cookie value: returns KeyValue, name, domain key and path.
CookieItem parseCookie(std::string_view setCookie, std::string_view defaultDomain);

}  // namespace gateway::proxy
