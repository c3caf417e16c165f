#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/persistent_map.hpp"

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

// The bounds of the jar, those browsers keep (RFC 6265, section 6.1). A Set-Cookie value
// longer than kMaxCookieBytes is not filed; a stored item has no field, name or domain
// key longer than that.
inline constexpr std::size_t kMaxCookieBytes = 4096;
inline constexpr std::size_t kMaxCookiesPerDomain = 180;
// In all; a domain key without cookies counts as one.
inline constexpr std::size_t kMaxCookies = 3000;

// The cookies of the store, kept within the bounds above: filing a cookie makes it the
// most recently set one of the jar (a cookie set again too, even unchanged), and a cookie
// that finds no room evicts the least recently set one of its domain key when that holds
// kMaxCookiesPerDomain cookies, otherwise, when the jar is full, a domain key without
// cookies or else the least recently set cookie of all. A domain key whose last cookie is
// evicted is removed. Domain keys without cookies come only from the file: they are
// taken while there is room, never make room for themselves, and are the first to go.
//
// The content is published as Domains, whose copies share every domain key that has not
// changed: a change costs about the size of the domain keys it touches, however large
// the jar. Not thread-safe: CookieStore calls it under its writer lock.
class CookieJar {
 public:
  CookieJar() = default;
  // Its order points into its own maps: a jar moves, but is not copied.
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
  CookieJar(CookieJar&&) = default;
  CookieJar& operator=(CookieJar&&) = default;

  // What a domain key holds as published, never changed once published.
  struct Domain {
    // No map: the key was null in the file.
    std::optional<std::map<std::string, CookieItem>> cookies;
    // The Cookie line that injection adds: the KeyValues joined with "; ", leaving out
    // empty ones and any that may not stand in a header (CR, LF, NUL).
    std::string line;
  };
  using Domains = platform::PersistentMap<std::string, std::shared_ptr<const Domain>>;

  // Files `item` under `domain` and `name`, the keys a file or a capture gives (not
  // compared with the item's own fields), evicting what the bounds ask. Returns false when
  // that left the content as it was (the same item set again).
  bool file(std::string_view domain, std::string_view name, const CookieItem& item);
  // A domain key without cookies as the file holds it: null, or {} when `asObject`. Taken
  // only when the key is new and the jar has room.
  void addWithoutCookies(std::string_view domain, bool asObject);
  // Removes a domain key and its cookies.
  void remove(std::string_view domain);

  // The content with every change so far.
  const Domains& domains();
  CookieDomains contents();
  static CookieDomains contentsOf(const Domains& domains);

 private:
  // Domain key and name of a cookie, pointing at the keys of setAt_.
  using Age = std::pair<const std::string*, const std::string*>;
  struct Setting {
    std::uint64_t tick;
    std::list<Age>::iterator age;
  };
  using SetAt = std::map<std::string, Setting, std::less<>>;

  // The domain as it is being changed: a copy made at its first change since the last
  // publication. Nullptr when the key is to be removed.
  std::shared_ptr<Domain>& changing(std::string_view domain);
  const Domain* current(std::string_view domain) const;
  std::size_t count() const { return byAge_.size() + withoutCookies_.size(); }
  void evict(const std::string& domain, const std::string& name);
  void evictOldestOf(std::string_view domain);
  void makeRoom();

  Domains published_;
  std::map<std::string, std::shared_ptr<Domain>, std::less<>> changed_;
  // When each cookie was last set: domain key -> name -> tick and place in byAge_, which
  // lists every cookie, the least recently set first.
  std::map<std::string, SetAt, std::less<>> setAt_;
  std::list<Age> byAge_;
  std::uint64_t clock_ = 0;
  // Domain keys without cookies; the first in byte order goes first.
  std::set<std::string, std::less<>> withoutCookies_;
};

}  // namespace gateway::proxy
