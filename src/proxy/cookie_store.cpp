#include "proxy/cookie_store.hpp"

#include <fstream>
#include <future>
#include <iterator>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "platform/file_replace.hpp"
#include "platform/files.hpp"
#include "platform/http/headers.hpp"
#include "platform/text/json_escape.hpp"
#include "platform/text/json_writer.hpp"
#include "platform/text/text.hpp"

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

// Whether a JSON string's text can stay within the bound: the text is never shorter than
// the string's bytes, so a long string is refused before it is copied.
bool withinBound(std::size_t size) { return size <= kMaxCookieBytes; }

// An item's fields, matched exactly or else without regard to case; a value that is not
// a string leaves its field as it was. Nothing when a field is over the bound.
std::optional<CookieItem> decodeItem(const json::value& v) {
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
    if (!field || !text) continue;
    if (!withinBound(text->size())) return std::nullopt;
    *field = textOf(*text);
    if (!withinBound(field->size())) return std::nullopt;
  }
  return item;
}

// A key's text, or nothing when it is over the bound.
std::optional<std::string> keyText(json::string_view key) {
  if (!withinBound(key.size())) return std::nullopt;
  std::string text = textOf(json::string(key));
  if (!withinBound(text.size())) return std::nullopt;
  return text;
}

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

// Files a file's content into `jar` by the loading rules, member after member.
void decodeInto(CookieJar& jar, std::string_view content) {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  // Boost.JSON refuses an unpaired surrogate escape, which would cost every cookie of
  // the file; read as U+FFFD, it costs only the character.
  const std::string text = platform::json::replaceUnpairedSurrogateEscapes(content);
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) return;
  const json::object* top = root.if_object();
  if (!top) return;
  for (const auto& member : *top) {
    std::optional<std::string> domain = keyText(member.key());
    if (!domain) continue;
    // Two keys whose texts are alike once bad bytes are replaced: the later one wins.
    jar.remove(*domain);
    const json::object* inner = member.value().if_object();
    bool filed = false;
    if (inner) {
      for (const auto& cookie : *inner) {
        std::optional<std::string> name = keyText(cookie.key());
        std::optional<CookieItem> item = decodeItem(cookie.value());
        if (name && item) filed = jar.file(*domain, *name, *item) || filed;
      }
    }
    if (!filed) jar.addWithoutCookies(*domain, inner != nullptr);
  }
}

void writeDomain(platform::json::Writer& w, const std::string& domain,
                 const std::optional<std::map<std::string, CookieItem>>& cookies) {
  w.key(domain);
  if (!cookies) {
    w.null();
    return;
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

// The file's text; `writeDomains` writes each domain key with writeDomain().
template <class WriteDomains>
std::string serializeWith(WriteDomains writeDomains) {
  platform::json::Writer w(platform::json::Writer::Layout::indented);
  w.beginObject();
  writeDomains(w);
  w.endObject();
  return std::move(w).take();
}

std::string serializeJar(const CookieJar::Domains& domains) {
  return serializeWith([&](platform::json::Writer& w) {
    domains.forEach([&](const std::string& domain, const std::shared_ptr<const CookieJar::Domain>& held) {
      writeDomain(w, domain, held->cookies);
    });
  });
}

}  // namespace

CookieDomains CookieStore::decode(std::string_view content) {
  CookieJar jar;
  decodeInto(jar, content);
  return jar.contents();
}

std::string CookieStore::serialize(const CookieDomains& domains) {
  return serializeWith([&](platform::json::Writer& w) {
    for (const auto& [domain, cookies] : domains) writeDomain(w, domain, cookies);
  });
}

struct CookieStore::Snapshot {
  CookieJar::Domains domains;
  std::uint64_t version;
};

CookieStore::CookieStore(std::string path)
    : path_(std::move(path)), published_(std::make_shared<const Snapshot>(Snapshot{{}, 0})) {
  {
    std::lock_guard lock(writeMutex_);
    publishLocked();
  }
  // The writer takes the newest store under the lock and serialises it outside.
  writer_ = std::make_unique<platform::BackgroundFileWriter>(path_, [this] {
    std::shared_ptr<const Snapshot> newest;
    {
      std::lock_guard lock(writeMutex_);
      newest = latest_;
    }
    return platform::BackgroundFileWriter::Content{newest->version, serializeJar(newest->domains)};
  });
}

CookieStore::~CookieStore() = default;

void CookieStore::load() {
  std::lock_guard lock(writeMutex_);
  platform::removeLeftoverTemporaries(path_);
  jar_ = CookieJar();
  bool current = false;
  if (std::ifstream in{path_, std::ios::binary}) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    decodeInto(jar_, content);
    // A file that loading read differently from how saving writes it (damaged, laid
    // out by hand, over the bounds, too widely readable) is rewritten at the next
    // capture.
    current = platform::isOwnerOnly(path_) && serializeJar(jar_.domains()) == content;
  }
  publishLocked();
  loadedFileVersion_ = current ? latest_->version : 0;
}

void CookieStore::publishLocked() {
  latest_ = std::make_shared<const Snapshot>(Snapshot{jar_.domains(), latest_ ? latest_->version + 1 : 1});
  published_.publish(latest_);
}

std::string CookieStore::cookieLineFor(std::string_view domain) const {
  return published_.read([&](const Snapshot& view) {
    const auto* held = view.domains.find(domain);
    return held ? (*held)->line : std::string();
  });
}

std::uint64_t CookieStore::fileCookies(const std::vector<std::string_view>& setCookieValues,
                                       std::string_view defaultDomain) {
  std::vector<CookieItem> items;
  items.reserve(setCookieValues.size());
  for (auto value : setCookieValues) {
    // A line over the bound is not filed; the others of the answer still are.
    if (value.size() > kMaxCookieBytes) continue;
    CookieItem item = parseCookie(value, defaultDomain);
    if (!item.Domain.empty() && item.Domain.size() <= kMaxCookieBytes && !item.CookieKey.empty())
      items.push_back(std::move(item));
  }
  {
    std::lock_guard lock(writeMutex_);
    bool changed = false;
    // A rolling session sets the same cookie again and again: that publishes nothing.
    for (const auto& item : items) changed = jar_.file(item.Domain, item.CookieKey, item) || changed;
    if (changed) {
      publishLocked();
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
  return published_.read([](const Snapshot& view) { return CookieJar::contentsOf(view.domains); });
}

std::uint64_t CookieStore::savesSucceeded() const { return writer_->writesSucceeded(); }
std::uint64_t CookieStore::savesFailed() const { return writer_->writesFailed(); }

void CookieStore::replaceForTest(const CookieDomains& domains) {
  std::lock_guard lock(writeMutex_);
  jar_ = CookieJar();
  for (const auto& [domain, cookies] : domains) {
    if (!cookies || cookies->empty()) jar_.addWithoutCookies(domain, cookies.has_value());
    if (!cookies) continue;
    for (const auto& [name, item] : *cookies) jar_.file(domain, name, item);
  }
  publishLocked();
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
