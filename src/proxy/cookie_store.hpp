#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class FileSyncer;
}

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

// The process-wide cookie store.
//
// Injection reads it on every back-end request from any serving thread; capture changes
// it now and then. Captures are serialised by one writer lock, which also covers writing
// the file, so that the file always holds a whole store as one capture left it. Each
// change is published as an immutable snapshot, which a reader keeps in a cache of its
// own thread until a version number says it is stale: a reader never waits for a
// capture or its file, and while the store does not change it writes no memory that
// other threads use. A capture's cookies are visible to every request that starts
// after it returned.
class CookieStore {
 public:
  explicit CookieStore(std::string path);
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  // Reads the file into the store; a missing or damaged file gives an empty store (or
  // what could be taken from it). Removes the temporary files of saves that a killed
  // process left. Runs before any request exists.
  void load();

  // The KeyValues stored under a domain key joined with "; ", leaving out empty ones and
  // any that may not stand in a header (CR, LF, NUL). Empty when there are none.
  std::string cookieLineFor(std::string_view domain) const;

  // Files each Set-Cookie value under its domain key and name (the default domain when
  // the cookie names none). When that changed the store, or the file does not hold the
  // store as it stands, writes the file before returning (a process killed afterwards
  // finds the new store) and leaves the flush to stable storage to a background thread.
  void capture(const std::vector<std::string_view>& setCookieValues, std::string_view defaultDomain);

  // The store as injection sees it now.
  CookieDomains snapshot() const;
  void replaceForTest(CookieDomains domains);

  // The file layout: two-space indent, keys in ascending byte order, no final line feed.
  static std::string serialize(const CookieDomains& domains);
  // Decodes a file's content by the loading rules.
  static CookieDomains decode(std::string_view content);

 private:
  struct Snapshot;

  const Snapshot& current() const;
  // Under writeMutex_: makes `domains` the store that readers see.
  void publishLocked(CookieDomains domains);
  // Under writeMutex_: writes the file; false when it could not be written.
  bool saveLocked(const CookieDomains& domains);

  const std::string path_;
  // Serialises captures and the writing of the file; readers never take it.
  std::mutex writeMutex_;
  // Under writeMutex_: the store as the last capture left it, and whether the file is
  // known to hold exactly serialize() of it (and to be owner-only), in which case a
  // capture that changes nothing writes nothing.
  std::shared_ptr<const Snapshot> latest_;
  bool fileCurrent_ = false;
  // What readers see: the snapshot, and its version for a cheap check of the cache.
  std::atomic<std::shared_ptr<const Snapshot>> published_;
  std::atomic<std::uint64_t> version_{0};
  std::unique_ptr<platform::FileSyncer> syncer_;
};

extern CookieStore cookieMap;

// Parses one Set-Cookie value: returns KeyValue, name, domain key and path.
CookieItem parseCookie(std::string_view setCookie, std::string_view defaultDomain);

}  // namespace gateway::proxy
