#include "proxy/cookie_store.hpp"

#include <fstream>
#include <future>
#include <iterator>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "platform/file_replace.hpp"
#include "platform/files.hpp"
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
    if (keyMatches(key, "key_value"))
      field = &item.KeyValue;
    else if (keyMatches(key, "cookie_key"))
      field = &item.CookieKey;
    else if (keyMatches(key, "domain"))
      field = &item.Domain;
    else if (keyMatches(key, "path"))
      field = &item.Path;
    if (field && text) *field = textOf(*text);
  }
  return item;
}

std::string keyText(json::string_view key) { return textOf(json::string(key)); }

// Cookie attributes are trimmed of Unicode white space.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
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
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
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

struct CookieStore::Snapshot {
  Snapshot(CookieDomains from, std::uint64_t version) : domains(std::move(from)), version(version) {
    for (const auto& [domain, cookies] : domains) {
      if (!cookies) continue;
      std::string line;
      for (const auto& [name, item] : *cookies) {
        // A line read back from the file may hold bytes that would split the header.
        if (item.KeyValue.empty() || !platform::http::isSafeHeaderValue(item.KeyValue)) continue;
        if (!line.empty()) line.append("; ");
        line.append(item.KeyValue);
      }
      if (!line.empty()) lines.emplace(domain, std::move(line));
    }
  }

  const CookieDomains domains;
  const std::uint64_t version;
  // Domain key -> the Cookie line that injection adds, for the keys that have one.
  std::map<std::string, std::string, std::less<>> lines;
};

namespace {

// True when filing `item` would leave `domains` as it is.
bool holds(const CookieDomains& domains, const CookieItem& item) {
  auto domain = domains.find(item.Domain);
  if (domain == domains.end() || !domain->second) return false;
  auto cookie = domain->second->find(item.CookieKey);
  return cookie != domain->second->end() && cookie->second == item;
}

}  // namespace

CookieStore::CookieStore(std::string path)
    : path_(std::move(path)), published_(std::make_shared<const Snapshot>(CookieDomains{}, 0)) {
  {
    std::lock_guard lock(writeMutex_);
    publishLocked({});
  }
  // The writer takes the newest store under the lock and serialises it outside.
  writer_ = std::make_unique<platform::BackgroundFileWriter>(path_, [this] {
    std::shared_ptr<const Snapshot> newest;
    {
      std::lock_guard lock(writeMutex_);
      newest = latest_;
    }
    return platform::BackgroundFileWriter::Content{newest->version, serialize(newest->domains)};
  });
}

CookieStore::~CookieStore() = default;

void CookieStore::load() {
  std::lock_guard lock(writeMutex_);
  platform::removeLeftoverTemporaries(path_);
  CookieDomains domains;
  bool current = false;
  if (std::ifstream in{path_, std::ios::binary}) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    domains = decode(content);
    // A file that loading read differently from how saving writes it (damaged, laid
    // out by hand, too widely readable) is rewritten at the next capture.
    current = platform::isOwnerOnly(path_) && serialize(domains) == content;
  }
  publishLocked(std::move(domains));
  loadedFileVersion_ = current ? latest_->version : 0;
}

void CookieStore::publishLocked(CookieDomains domains) {
  latest_ = std::make_shared<const Snapshot>(std::move(domains), latest_ ? latest_->version + 1 : 1);
  published_.publish(latest_);
}

std::string CookieStore::cookieLineFor(std::string_view domain) const {
  return published_.read([&](const Snapshot& view) {
    auto it = view.lines.find(domain);
    return it == view.lines.end() ? std::string() : it->second;
  });
}

std::uint64_t CookieStore::fileCookies(const std::vector<std::string_view>& setCookieValues,
                                       std::string_view defaultDomain) {
  std::vector<CookieItem> items;
  items.reserve(setCookieValues.size());
  for (auto value : setCookieValues) {
    CookieItem item = parseCookie(value, defaultDomain);
    if (!item.Domain.empty() && !item.CookieKey.empty()) items.push_back(std::move(item));
  }
  {
    std::lock_guard lock(writeMutex_);
    const CookieDomains& stored = latest_->domains;
    std::optional<CookieDomains> changed;
    for (const auto& item : items) {
      // A rolling session sets the same cookie again and again: that copies nothing.
      if (holds(changed ? *changed : stored, item)) continue;
      if (!changed) changed = stored;
      auto& cookies = (*changed)[item.Domain];
      if (!cookies) cookies.emplace();
      (*cookies)[item.CookieKey] = item;
    }
    if (changed) {
      publishLocked(std::move(*changed));
    } else if (latest_->version == loadedFileVersion_ || latest_->version == writer_->written()) {
      return 0;  // the file holds this store already
    }
  }
  // A failed write leaves written() behind, so that the next capture writes again.
  return writer_->request();
}

void CookieStore::whenSaved(std::uint64_t ticket, std::function<void()> done) {
  writer_->whenServed(ticket, std::move(done));
}

void CookieStore::capture(const std::vector<std::string_view>& setCookieValues,
                          std::string_view defaultDomain) {
  const std::uint64_t ticket = fileCookies(setCookieValues, defaultDomain);
  if (ticket == 0) return;
  std::promise<void> saved;
  auto over = saved.get_future();
  whenSaved(ticket, [&saved] { saved.set_value(); });
  over.wait();
}

CookieDomains CookieStore::snapshot() const {
  return published_.read([](const Snapshot& view) { return view.domains; });
}

void CookieStore::replaceForTest(CookieDomains domains) {
  std::lock_guard lock(writeMutex_);
  publishLocked(std::move(domains));
  loadedFileVersion_ = 0;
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
    if (attribute == "path")
      item.Path = std::string(attributeValue);
    else if (attribute == "domain")
      item.Domain = std::string(attributeValue);
  }
  return item;
}

}  // namespace gateway::proxy
