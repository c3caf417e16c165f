#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_mostly.hpp"
#include "proxy/cookie_jar.hpp"

namespace platform {
class BackgroundFileWriter;
}

namespace gateway::proxy {

// The path of the cookie file, relative to the working directory.
inline constexpr const char* cookieFile = ".cookie.json";

// The process-wide cookie store, kept within the bounds of CookieJar.
//
// Injection reads it on every back-end request from any serving thread; capture changes
// it now and then. Captures file their cookies one at a time under a writer lock and
// publish each change as an immutable snapshot, which a reader keeps in a cache of its
// own thread until a version number says it is stale: a reader never waits for a capture,
// and while the store does not change it writes no memory that other threads use. A
// capture's cookies are visible to every request that starts after it filed them.
// Snapshots share the domain keys a capture did not touch.
//
// The file is written by one background thread, which writes the newest store whole
// (temporary file, rename) and then flushes it to stable storage, so that no serving
// thread waits for the disk; the capture stage holds its answer until the file holds
// the answer's cookies. A capture that leaves the store as the file holds it writes
// nothing.
class CookieStore {
 public:
  explicit CookieStore(std::string path);
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  // Reads the file into the store; a missing or damaged file gives an empty store (or
  // what could be taken from it). The items are filed in the file's order, as if set one
  // after another, so a file over the bounds keeps the last of them; an item with a
  // field, name or domain key over kMaxCookieBytes is left out. Removes the temporary
  // files of saves that a killed process left. Runs before any request exists.
  void load();

  // The KeyValues stored under a domain key joined with "; ", leaving out empty ones and
  // any that may not stand in a header (CR, LF, NUL). Empty when there are none.
  std::string cookieLineFor(std::string_view domain) const;

  // Files each Set-Cookie value under its domain key and name (the default domain when
  // the cookie names none); returns at once. A value over kMaxCookieBytes, or one whose
  // domain key is, is not filed. When that changed the store, or the file does not hold
  // the store as it stands, the background thread is asked to write the file and the
  // ticket of that save is returned; otherwise 0.
  std::uint64_t fileCookies(const std::vector<std::string_view>& setCookieValues,
                            std::string_view defaultDomain);
  // Runs `done` once the save of `ticket` is over (the file then holds a store at least
  // as new as the one the ticket was given for, unless writing failed): on the writer's
  // thread, or at once on the caller's.
  void whenSaved(std::uint64_t ticket, std::function<void()> done);
  // fileCookies(), then waits until the save is over: for callers that may block.
  void capture(const std::vector<std::string_view>& setCookieValues, std::string_view defaultDomain);

  // The store as injection sees it now.
  CookieDomains snapshot() const;
  // Writes of the file so far that succeeded and that failed.
  std::uint64_t savesSucceeded() const;
  std::uint64_t savesFailed() const;
  void replaceForTest(const CookieDomains& domains);

  // The file layout: two-space indent, keys in ascending byte order, no final line feed.
  static std::string serialize(const CookieDomains& domains);
  // Decodes a file's content by the loading rules, bounds included.
  static CookieDomains decode(std::string_view content);

 private:
  struct Snapshot;

  // Under writeMutex_: makes the jar as it stands the store that readers see.
  void publishLocked();

  const std::string path_;
  // Serialises the filing of cookies; readers never take it, nor does the file's write
  // (but for a moment, to take the newest store).
  std::mutex writeMutex_;
  // Under writeMutex_: the cookies, the newest store published, and the version of the
  // store that loading found the file to hold exactly as a save writes it (0 when it did
  // not).
  CookieJar jar_;
  std::shared_ptr<const Snapshot> latest_;
  std::uint64_t loadedFileVersion_ = 0;
  // What readers see, read without a lock.
  platform::ReadMostly<Snapshot> published_;
  std::unique_ptr<platform::BackgroundFileWriter> writer_;
};

extern CookieStore cookieMap;

// Parses one Set-Cookie value: returns KeyValue, name, domain key and path.
CookieItem parseCookie(std::string_view setCookie, std::string_view defaultDomain);

}  // namespace gateway::proxy
