#include "proxy/cookie_store.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "platform/http/headers.hpp"
#include "platform/json_escape.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"

namespace gateway::proxy {

CookieStore cookieMap(cookieFile);

namespace {

namespace json = boost::json;

// The text of a JSON string, with bytes that are not UTF-8 replaced by U+FFFD the way the
// writer would have escaped them.
std::string textOf(const json::string& s) {
  std::string_view in(s.data(), s.size());
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto r = platform::decodeRune(in, i);
    if (r.valid) {
      out.append(in.substr(i, r.length));
    } else {
      platform::appendRune(out, platform::kReplacementRune);
    }
    i += r.length == 0 ? 1 : r.length;
  }
  return out;
}

bool keyMatches(std::string_view key, std::string_view field) {
  return platform::http::equalsIgnoreCase(key, field);
}

// An item's fields, matched exactly or else without regard to case; a value that is not
// a string leaves its field as it was.
CookieItem decodeItem(const json::value& v) {
  CookieItem item;
  const json::object* object = v.if_object();
  if (!object) return item;
  for (const auto& member : *object) {
    std::string_view key(member.key().data(), member.key().size());
    const json::string* text = member.value().if_string();
    std::string* field = nullptr;
    if (keyMatches(key, "key_value")) field = &item.KeyValue;
    else if (keyMatches(key, "cookie_key")) field = &item.CookieKey;
    else if (keyMatches(key, "domain")) field = &item.Domain;
    else if (keyMatches(key, "path")) field = &item.Path;
    if (field && text) *field = textOf(*text);
  }
  return item;
}

std::string keyText(json::string_view key) { return textOf(json::string(key)); }

// Cookie attributes are trimmed of Unicode white space.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = platform::decodeRune(s, 0);
    if (!r.valid || !isUnicodeSpace(r.rune)) break;
    s.remove_prefix(r.length);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto r = platform::decodeRune(s, start);
    if (!r.valid || start + r.length != s.size() || !isUnicodeSpace(r.rune)) break;
    s.remove_suffix(r.length);
  }
  return s;
}

}  // namespace

CookieDomains CookieStore::decode(std::string_view content) {
  CookieDomains domains;
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  // Boost.JSON refuses an unpaired surrogate escape, which would cost every cookie of
  // the file; read as U+FFFD, it costs only the character.
  const std::string text = platform::json::replaceUnpairedSurrogateEscapes(content);
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) return domains;
  const json::object* top = root.if_object();
  if (!top) return domains;
  for (const auto& member : *top) {
    auto& slot = domains[keyText(member.key())];
    slot.reset();
    const json::object* inner = member.value().if_object();
    if (!inner) continue;
    slot.emplace();
    for (const auto& cookie : *inner) (*slot)[keyText(cookie.key())] = decodeItem(cookie.value());
  }
  return domains;
}

std::string CookieStore::serialize(const CookieDomains& domains) {
  platform::json::Writer w(platform::json::Writer::Layout::indented);
  w.beginObject();
  for (const auto& [domain, cookies] : domains) {
    w.key(domain);
    if (!cookies) {
      w.null();
      continue;
    }
    w.beginObject();
    for (const auto& [name, item] : *cookies) {
      w.key(name);
      w.beginObject();
      w.member("key_value", item.KeyValue);
      w.member("cookie_key", item.CookieKey);
      w.member("domain", item.Domain);
      w.member("path", item.Path);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  return std::move(w).take();
}

void CookieStore::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::lock_guard lock(mutex_);
  domains_ = decode(content);
}

std::string CookieStore::cookieLineFor(std::string_view domain) {
  std::lock_guard lock(mutex_);
  auto it = domains_.find(std::string(domain));
  if (it == domains_.end() || !it->second) return {};
  std::string line;
  for (const auto& [name, item] : *it->second) {
    // A line read back from the file may hold bytes that would split the header.
    if (item.KeyValue.empty() || !platform::http::isSafeHeaderValue(item.KeyValue)) continue;
    if (!line.empty()) line.append("; ");
    line.append(item.KeyValue);
  }
  return line;
}

void CookieStore::capture(const std::vector<std::string_view>& setCookieValues,
                          std::string_view defaultDomain) {
  std::lock_guard lock(mutex_);
  for (auto value : setCookieValues) {
    CookieItem item = parseCookie(value, defaultDomain);
    if (item.Domain.empty() || item.CookieKey.empty()) continue;
    auto& cookies = domains_[item.Domain];
    if (!cookies) cookies.emplace();
    (*cookies)[item.CookieKey] = item;
  }
  saveLocked();
}

CookieDomains CookieStore::snapshot() {
  std::lock_guard lock(mutex_);
  return domains_;
}

void CookieStore::replaceForTest(CookieDomains domains) {
  std::lock_guard lock(mutex_);
  domains_ = std::move(domains);
}

bool CookieStore::saveLocked() {
  std::string text = serialize(domains_);
  std::string dir = ".";
  if (auto slash = path_.rfind('/'); slash != std::string::npos) dir = path_.substr(0, slash);
  std::string tmp = path_ + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

CookieItem parseCookie(std::string_view setCookie, std::string_view defaultDomain) {
  // RE2 runs in linear time, so a hostile line cannot stall the request; its \s is
  // exactly tab, line feed, form feed, carriage return and blank.
  static const RE2 pair(R"(([^;\s]+)=([^;\s]+))");
  CookieItem item;
  std::string_view rest = setCookie;
  auto semicolon = rest.find(';');
  std::string_view first = rest.substr(0, semicolon);
  re2::StringPiece name, value;
  if (RE2::PartialMatch(re2::StringPiece(first.data(), first.size()), pair, &name, &value)) {
    item.CookieKey.assign(name.data(), name.size());
    item.KeyValue = item.CookieKey + "=" + std::string(value.data(), value.size());
  }
  item.Domain = std::string(defaultDomain);
  while (semicolon != std::string_view::npos) {
    rest.remove_prefix(semicolon + 1);
    semicolon = rest.find(';');
    std::string_view piece = trimUnicodeSpace(rest.substr(0, semicolon));
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view attribute = piece.substr(0, eq);
    std::string_view attributeValue = piece.substr(eq + 1);
    if (attribute == "path") item.Path = std::string(attributeValue);
    else if (attribute == "domain") item.Domain = std::string(attributeValue);
  }
  return item;
}

}  // namespace gateway::proxy
