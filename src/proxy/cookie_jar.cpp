#include "proxy/cookie_jar.hpp"

#include <algorithm>
#include <utility>

#include "platform/http/headers.hpp"

namespace gateway::proxy {

namespace {

std::string cookieLine(const std::optional<std::map<std::string, CookieItem>>& cookies) {
  std::string line;
  if (!cookies) return line;
  for (const auto& [name, item] : *cookies) {
    // A line read back from the file may hold bytes that would split the header.
    if (item.KeyValue.empty() || !platform::http::isSafeHeaderValue(item.KeyValue)) continue;
    if (!line.empty()) line.append("; ");
    line.append(item.KeyValue);
  }
  return line;
}

}  // namespace

const CookieJar::Domain* CookieJar::current(std::string_view domain) const {
  if (auto it = changed_.find(domain); it != changed_.end()) return it->second.get();
  const auto* published = published_.find(domain);
  return published ? published->get() : nullptr;
}

std::shared_ptr<CookieJar::Domain>& CookieJar::changing(std::string_view domain) {
  auto it = changed_.find(domain);
  if (it == changed_.end()) {
    // Only the cookies are copied: the line is made again when the domain is published.
    const auto* published = published_.find(domain);
    auto copy = published ? std::make_shared<Domain>(Domain{(*published)->cookies, {}}) : nullptr;
    it = changed_.emplace(std::string(domain), std::move(copy)).first;
  }
  return it->second;
}

bool CookieJar::file(std::string_view domain, std::string_view name, const CookieItem& item) {
  const std::string key(name);
  auto known = setAt_.find(domain);
  if (known != setAt_.end()) {
    if (auto cookie = known->second.find(key); cookie != known->second.end()) {
      // Set again: the most recent now, changed or not.
      cookie->second.tick = ++clock_;
      byAge_.splice(byAge_.end(), byAge_, cookie->second.age);
      if (current(domain)->cookies->at(key) == item) return false;
      changing(domain)->cookies->insert_or_assign(key, item);
      return true;
    }
  }
  if (auto empty = withoutCookies_.find(domain); empty != withoutCookies_.end()) {
    // A domain key without cookies takes its first one: the count stays as it was.
    withoutCookies_.erase(empty);
  } else if (known != setAt_.end() && known->second.size() >= kMaxCookiesPerDomain) {
    evictOldestOf(domain);
  } else if (count() >= kMaxCookies) {
    makeRoom();
  }
  // Making room may have removed this domain key.
  known = setAt_.find(domain);
  if (known == setAt_.end()) known = setAt_.emplace(std::string(domain), SetAt()).first;
  auto cookie = known->second.emplace(key, Setting{++clock_, byAge_.end()}).first;
  cookie->second.age = byAge_.emplace(byAge_.end(), &known->first, &cookie->first);
  auto& changed = changing(domain);
  if (!changed) changed = std::make_shared<Domain>();
  if (!changed->cookies) changed->cookies.emplace();
  changed->cookies->insert_or_assign(key, item);
  return true;
}

void CookieJar::addWithoutCookies(std::string_view domain, bool asObject) {
  if (current(domain) || count() >= kMaxCookies) return;
  using Cookies = std::map<std::string, CookieItem>;
  changing(domain) =
      std::make_shared<Domain>(Domain{asObject ? std::optional<Cookies>(Cookies()) : std::nullopt, {}});
  withoutCookies_.emplace(domain);
}

void CookieJar::remove(std::string_view domain) {
  if (auto known = setAt_.find(domain); known != setAt_.end()) {
    for (const auto& [name, setting] : known->second) byAge_.erase(setting.age);
    setAt_.erase(known);
  }
  if (auto empty = withoutCookies_.find(domain); empty != withoutCookies_.end()) withoutCookies_.erase(empty);
  if (current(domain)) changing(domain) = nullptr;
}

// The arguments are copies: the keys of setAt_ that byAge_ points at go with the cookie.
void CookieJar::evict(const std::string& domain, const std::string& name) {
  auto known = setAt_.find(domain);
  auto cookie = known->second.find(name);
  byAge_.erase(cookie->second.age);
  known->second.erase(cookie);
  auto& changed = changing(domain);
  if (known->second.empty()) {
    setAt_.erase(known);
    changed = nullptr;
  } else {
    changed->cookies->erase(name);
  }
}

void CookieJar::evictOldestOf(std::string_view domain) {
  // At most kMaxCookiesPerDomain to look at.
  const SetAt& names = setAt_.find(domain)->second;
  auto oldest = std::min_element(names.begin(), names.end(),
                                 [](const auto& a, const auto& b) { return a.second.tick < b.second.tick; });
  evict(std::string(domain), std::string(oldest->first));
}

void CookieJar::makeRoom() {
  if (!withoutCookies_.empty()) {
    auto first = withoutCookies_.begin();
    changing(*first) = nullptr;
    withoutCookies_.erase(first);
    return;
  }
  const auto [domain, name] = byAge_.front();
  evict(std::string(*domain), std::string(*name));
}

const CookieJar::Domains& CookieJar::domains() {
  for (auto& [key, domain] : changed_) {
    if (!domain) {
      published_.erase(key);
      continue;
    }
    domain->line = cookieLine(domain->cookies);
    published_.insert_or_assign(key, std::move(domain));
  }
  changed_.clear();
  return published_;
}

CookieDomains CookieJar::contents() { return contentsOf(domains()); }

CookieDomains CookieJar::contentsOf(const Domains& domains) {
  CookieDomains out;
  domains.forEach([&](const std::string& key, const std::shared_ptr<const Domain>& domain) {
    out.emplace_hint(out.end(), key, domain->cookies);
  });
  return out;
}

}  // namespace gateway::proxy
