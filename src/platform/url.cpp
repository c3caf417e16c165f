#include "platform/url.hpp"

#include <algorithm>
#include <utility>

#include "platform/text.hpp"

namespace platform::url {
namespace {

// Each URL component tolerates a different set of unescaped bytes.
enum class Mode {
  kPath,         // A whole path: '/' ';' ',' separate segments and stay.
  kPathSegment,  // One segment: its separators must be escaped.
  kHost,
  kZone,  // The zone of an IPv6 literal, after "%25".
  kUserPassword,
  kQueryComponent,
  kFragment,
};

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Hosts allow the sub-delims of a reg-name, plus ':' and "[]" because the
    // host field carries the port and IPv6 brackets. '<', '>' and '"' are
    // left alone as well: a host may not %-encode ASCII, so escaping them
    // would only produce text that parse() rejects.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';':
    case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          // Only the path as a whole is handled here, so segment separators
          // may stay; '?' would start the query.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // ':' separates user from password when parsing, so it must be
          // escaped inside either.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kHost:
        case Mode::kZone:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    // Some sub-delims may stay in a fragment; '\'' is still escaped, as it
    // always has been.
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Validates the whole input before decoding so that an error names the first
// offending escape or byte, with nothing decoded half-way.
bool unescape(std::string_view s, Mode mode, std::string& out,
              std::string& error) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        error = "invalid URL escape " + quote(s.substr(i, 3));
        return false;
      }
      const std::string_view escaped = s.substr(i, 3);
      // A host may %-encode only non-ASCII bytes, except "%25" which
      // introduces the zone of an IPv6 literal.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && escaped != "%25") {
        error = "invalid URL escape " + quote(escaped);
        return false;
      }
      if (mode == Mode::kZone) {
        // Zones may escape anything they could hold unescaped (non-ASCII bytes
        // among them, which is how a URL written back carries them), and spaces
        // (some systems name interfaces with them), but nothing else.
        const auto v =
            static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (escaped != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Mode::kHost)) {
          error = "invalid URL escape " + quote(escaped);
          return false;
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 &&
        shouldEscape(c, mode)) {
      error = "invalid character " + quote(s.substr(i, 1)) + " in host name";
      return false;
    }
    ++i;
  }

  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return true;
}

// True when every byte of `s` may appear raw in an escaped component:
// pchar sub-delims, "[]" (left alone by browsers), '%' of an escape, and
// whatever `mode` does not escape.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@':
      case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// The raw form is worth keeping only when it is a faithful alternative
// spelling of the decoded value; otherwise the default escaping is used.
std::string preferredRaw(std::string_view raw, const std::string& decoded,
                         Mode mode) {
  if (raw.empty() || !validEncoded(raw, mode)) return {};
  std::string again;
  std::string ignored;
  if (!unescape(raw, mode, again, ignored) || again != decoded) return {};
  return std::string(raw);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool containsControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Splits a leading "scheme:". Text whose first ':' is preceded by anything
// but a scheme name is taken as having no scheme at all.
bool splitScheme(std::string_view raw, std::string_view& scheme,
                 std::string_view& rest, std::string& error) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        error = "missing protocol scheme";
        return false;
      }
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

bool parseHost(std::string_view host, std::string& out, std::string& error) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      error = "missing ']' in host";
      return false;
    }
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      error = "invalid port " + quote(colonPort) + " after host";
      return false;
    }
    // The zone after "%25" may use escapes the address itself may not, so
    // the three parts are decoded under their own rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string address, zoneText, tail;
      if (!unescape(host.substr(0, zone), Mode::kHost, address, error) ||
          !unescape(host.substr(zone, close - zone), Mode::kZone, zoneText,
                    error) ||
          !unescape(host.substr(close), Mode::kHost, tail, error)) {
        return false;
      }
      out = address + zoneText + tail;
      return true;
    }
  } else if (const size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      error = "invalid port " + quote(colonPort) + " after host";
      return false;
    }
  }
  return unescape(host, Mode::kHost, out, error);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    if (isAlnum(static_cast<unsigned char>(ch))) return true;
    switch (ch) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$':
      case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

// The host is checked before the userinfo, so a bad host is the error
// reported when both are wrong. The userinfo runs up to the last '@'.
bool parseAuthority(std::string_view authority, Url& url, std::string& error) {
  const size_t at = authority.rfind('@');
  const std::string_view hostText =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostText, url.host, error)) return false;
  if (at == std::string_view::npos) return true;

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    error = "net/url: invalid userinfo";
    return false;
  }
  const size_t colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  if (!unescape(user, Mode::kUserPassword, url.username, error)) return false;
  if (colon != std::string_view::npos) {
    if (!unescape(userinfo.substr(colon + 1), Mode::kUserPassword,
                  url.password, error)) {
      return false;
    }
    url.hasPassword = true;
  }
  url.hasUser = true;
  return true;
}

// Everything except the fragment, which parse() has already split off.
bool parseWithoutFragment(std::string_view raw, Url& url, std::string& error) {
  if (containsControlByte(raw)) {
    error = "net/url: invalid control character in URL";
    return false;
  }
  if (raw == "*") {
    url.path = "*";
    return true;
  }

  std::string_view scheme;
  std::string_view rest;
  if (!splitScheme(raw, scheme, rest, error)) return false;
  url.scheme.assign(scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                 });

  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is kept verbatim.
      url.opaque.assign(rest);
      return true;
    }
    // Otherwise "cache_object:foo" would read as a relative path, hiding a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      error = "first path segment in URL cannot contain colon";
      return false;
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/');
        slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, url, error)) return false;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }

  if (!unescape(rest, Mode::kPath, url.path, error)) return false;
  if (escape(url.path, Mode::kPath) != rest) {
    url.rawPath = preferredRaw(rest, url.path, Mode::kPath);
  }
  return true;
}

std::optional<std::string> unescapeOrReport(std::string_view s, Mode mode,
                                            std::string* error) {
  std::string out;
  std::string message;
  if (unescape(s, mode, out, message)) return out;
  if (error != nullptr) *error = std::move(message);
  return std::nullopt;
}

}  // namespace

std::string Url::escapedPath() const {
  if (!preferredRaw(rawPath, path, Mode::kPath).empty()) return rawPath;
  if (path == "*") return "*";  // A request target of its own (OPTIONS *).
  return escape(path, Mode::kPath);
}

std::string Url::escapedFragment() const {
  if (!preferredRaw(rawFragment, fragment, Mode::kFragment).empty()) {
    return rawFragment;
  }
  return escape(fragment, Mode::kFragment);
}

std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // An opaque that looks like an authority is only unambiguous with its
    // scheme in front.
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) {
    result += '?';
    result += rawQuery;
  }
  return result;
}

std::string Url::userinfo() const {
  std::string out = escape(username, Mode::kUserPassword);
  if (hasPassword) {
    out += ':';
    out += escape(password, Mode::kUserPassword);
  }
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authorityWritten = false;
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) {
          out += "//";
          authorityWritten = true;
        }
        if (hasUser) {
          out += userinfo();
          out += '@';
        }
        out += escape(host, Mode::kHost);
      }
    }
    const std::string p = escapedPath();
    // A path that begins with "//" and follows no authority would read back as one
    // ("//evil.example/x" as the host evil.example). After a scheme an empty authority
    // keeps it a path; without one, "/." does (the same path once dot segments go).
    // Without a scheme, "///" already reads back as a path.
    if (!authorityWritten && p.starts_with("//")) {
      if (!scheme.empty()) {
        out += "//";
      } else if (!p.starts_with("///")) {
        out += "/.";
      }
    }
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment of a relative path would read back as
      // a scheme; "./" keeps it a path.
      if (std::string_view(p).substr(0, p.find('/')).find(':') !=
          std::string_view::npos) {
        out += "./";
      }
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

namespace {

// Splits "host:port" at the last ':' when what follows is a valid port and
// removes IPv6 brackets from the host part.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Url::hostname() const { return splitHostPort(host).first; }

std::string Url::port() const { return splitHostPort(host).second; }

std::vector<QueryPair> Url::query() const { return parseQuery(rawQuery); }

ParseResult parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  ParseResult result;
  Url url;
  std::string error;
  // Errors quote the text that was parsed: without the fragment, unless the
  // fragment itself is at fault.
  if (!parseWithoutFragment(beforeFragment, url, error)) {
    result.error = "parse " + quote(beforeFragment) + ": " + error;
    return result;
  }
  if (hash != std::string_view::npos) {
    const std::string_view frag = raw.substr(hash + 1);
    if (!unescape(frag, Mode::kFragment, url.fragment, error)) {
      result.error = "parse " + quote(raw) + ": " + error;
      return result;
    }
    if (escape(url.fragment, Mode::kFragment) != frag) {
      url.rawFragment = preferredRaw(frag, url.fragment, Mode::kFragment);
    }
  }
  result.url = std::move(url);
  return result;
}

std::string pathEscape(std::string_view s) {
  return escape(s, Mode::kPathSegment);
}

std::string escapePath(std::string_view s) { return escape(s, Mode::kPath); }

std::string queryEscape(std::string_view s) {
  return escape(s, Mode::kQueryComponent);
}

std::optional<std::string> pathUnescape(std::string_view s,
                                        std::string* error) {
  return unescapeOrReport(s, Mode::kPathSegment, error);
}

std::optional<std::string> queryUnescape(std::string_view s,
                                         std::string* error) {
  return unescapeOrReport(s, Mode::kQueryComponent, error);
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery,
                                  std::string* firstError) {
  std::vector<QueryPair> pairs;
  std::string semicolonError;
  std::string unescapeError;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view()
                                             : rawQuery.substr(amp + 1);
    // ';' used to separate pairs too; rejecting it rather than guessing keeps
    // this side agreeing with servers that do not split there.
    if (piece.find(';') != std::string_view::npos) {
      semicolonError = "invalid semicolon separator in query";
      continue;
    }
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos
                                       ? std::string_view()
                                       : piece.substr(eq + 1);
    std::string error;
    std::optional<std::string> k = queryUnescape(key, &error);
    std::optional<std::string> v;
    if (k) v = queryUnescape(value, &error);
    if (!k || !v) {
      if (unescapeError.empty()) unescapeError = std::move(error);
      continue;
    }
    pairs.push_back({std::move(*k), std::move(*v)});
  }
  if (firstError != nullptr) {
    *firstError = !semicolonError.empty() ? semicolonError : unescapeError;
  }
  return pairs;
}

std::string encodeQuery(std::vector<QueryPair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const QueryPair& a, const QueryPair& b) {
                     return a.key < b.key;
                   });
  std::string out;
  for (const QueryPair& p : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(p.key);
    out += '=';
    out += queryEscape(p.value);
  }
  return out;
}

}  // namespace platform::url
