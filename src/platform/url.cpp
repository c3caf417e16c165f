#include "platform/url.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "platform/text/text.hpp"

namespace platform::url {
namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

// What each component leaves unescaped when written. The sets are those targets have
// always received from us, so they are spelled out rather than taken from the URL
// grammar.
constexpr lut_chars kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
constexpr lut_chars kPathChars = kUnreserved + lut_chars("$&+,/:;=@");
constexpr lut_chars kQueryChars = kUnreserved;
constexpr lut_chars kUserinfoChars = kUnreserved + lut_chars("$&+,;=");
// A host keeps its sub-delims, the ':' of its port and the brackets of an IPv6 literal;
// only bytes outside ASCII (and controls) end up escaped.
constexpr lut_chars kHostChars = kUnreserved + lut_chars("!$&'()*+,;=:[]<>\"");
// Bytes an escaped path as written may hold besides escapes: more sub-delims than our
// own escaping leaves alone, and the brackets that browsers send unescaped.
constexpr lut_chars kWrittenPathChars = kPathChars + lut_chars("!'()*[]%");

urls::string_view view(std::string_view s) { return {s.data(), s.size()}; }

std::string encode(std::string_view s, const lut_chars& unreserved) {
  // Most texts need no escape at all: then they are their own escaping.
  if (std::all_of(s.begin(), s.end(), [&](char c) { return unreserved(c); })) return std::string(s);
  return urls::encode(view(s), unreserved);
}

// A path as written is worth keeping only when it is a faithful spelling of the decoded
// path; otherwise the standard escaping is sent.
bool faithfulSpelling(std::string_view written, std::string_view decoded) {
  if (written.empty()) return false;
  if (!std::all_of(written.begin(), written.end(), [](char c) { return kWrittenPathChars(c); })) {
    return false;
  }
  const std::optional<std::string> again = percentDecode(written);
  return again && *again == decoded;
}

// Where the authority and the path start in [scheme:][//authority]path, split as the
// generic syntax splits it: a scheme runs to a ':' that comes before any '/', an
// authority from "//" to the next '/'.
struct Split {
  std::size_t authority = std::string_view::npos;  // npos without one.
  std::size_t path = 0;
};

Split split(std::string_view s) {
  Split at;
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon < s.find('/')) at.path = colon + 1;
  if (s.substr(at.path).starts_with("//")) {
    at.authority = at.path + 2;
    at.path = std::min(s.find('/', at.authority), s.size());
  }
  return at;
}

// The text the URL grammar is given. Two habits it refuses are taken, with the decoded
// values they have always had: a userinfo that runs to the last '@' of the authority (as
// proxy settings with an unescaped '@' in their password expect), and brackets left
// unescaped in a path, as browsers send them.
std::string forGrammar(std::string_view s, const Split& at) {
  std::size_t lastAt = 0;
  if (at.authority != std::string_view::npos) {
    const std::size_t found = s.substr(0, at.path).rfind('@');
    if (found != std::string_view::npos && found >= at.authority) lastAt = found;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i >= at.path && (c == '[' || c == ']')) {
      out += c == '[' ? "%5B" : "%5D";
    } else if (c == '@' && i < lastAt) {
      out += "%40";
    } else {
      out += c;
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host:port" at the last ':' when what follows is a valid port and removes IPv6
// brackets from the host part.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string Url::escapedPath() const {
  if (faithfulSpelling(rawPath, path)) return rawPath;
  if (path == "*") return "*";  // A request target of its own (OPTIONS *).
  return escapePath(path);
}

std::string Url::requestUri() const {
  std::string result = escapedPath();
  if (result.empty()) result.push_back('/');
  if (!rawQuery.empty()) result.append("?").append(rawQuery);
  return result;
}

std::string Url::toString() const {
  std::string out;
  const std::string p = escapedPath();
  const bool authority = !scheme.empty() || !host.empty() || hasUser;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (authority) {
    out += "//";
    if (hasUser) {
      out += encode(username, kUserinfoChars);
      if (!password.empty()) out.append(":").append(encode(password, kUserinfoChars));
      out += '@';
    }
    out += encode(host, kHostChars);
    if (!p.empty() && p[0] != '/') out += '/';
  } else if (p.starts_with("//") && !p.starts_with("///")) {
    // Would read back as a host ("//evil.example/x"); "/." keeps it a path, the same one
    // once dot segments go.
    out += "/.";
  } else if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) {
    // A colon in the first segment would read back as a scheme's.
    out += "./";
  }
  out += p;
  if (!rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

std::string Url::hostname() const { return splitHostPort(host).first; }

std::string Url::port() const { return splitHostPort(host).second; }

boost::system::result<Url, ParseFailure> parse(std::string_view raw) {
  auto failure = [raw](std::string_view reason) {
    return ParseFailure{"parse " + quote(raw) + ": " + std::string(reason)};
  };
  // The query goes on the request line as written: a blank or a line break there would
  // end it early.
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return failure("blank or control character in URL");
  }

  std::string_view written = raw.substr(0, raw.find('#'));
  std::string_view query;
  if (const std::size_t q = written.find('?'); q != std::string_view::npos) {
    query = written.substr(q + 1);
    written = written.substr(0, q);
  }
  // The query is not given to the URL grammar, which refuses much of what clients send
  // there and we pass on.
  const Split at = split(written);
  const std::string_view writtenPath = written.substr(at.path);
  const std::string text = forGrammar(written, at);
  const auto parsed = urls::parse_uri_reference(view(text));
  if (!parsed) return failure("malformed URL");
  const urls::url_view& v = *parsed;
  // A base URL names its host: "http:/x" or "mailto:x" cannot be forwarded to.
  if (v.has_scheme() && !v.has_authority()) return failure("missing \"//\" and host after the scheme");
  // The grammar lets a port stop at its first non-digit and the rest pass for a path
  // ("h:1a/"), which no URL with an authority has.
  if (v.has_authority() && !v.encoded_path().empty() && !v.encoded_path().starts_with('/')) {
    return failure("invalid port or host");
  }
  // A host may escape only bytes outside ASCII: an escaped '/', '@' or line break would
  // change what the host names, or where the Host header ends.
  const urls::string_view encodedHost = v.encoded_host();
  for (std::size_t i = encodedHost.find('%'); i != urls::string_view::npos;
       i = encodedHost.find('%', i + 1)) {
    // Escapes were checked by the grammar: two hexadecimal digits follow.
    if (i + 2 < encodedHost.size() && encodedHost[i + 1] < '8') {
      return failure("escaped ASCII byte " + quote(std::string_view(encodedHost.substr(i, 3))) + " in host");
    }
  }

  Url url;
  url.scheme = v.scheme();
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (v.has_userinfo()) {
    url.hasUser = true;
    url.username = v.user();
    url.password = v.password();
  }
  url.host = v.host();
  if (v.has_port()) url.host.append(":").append(v.port());
  url.path = v.path();
  if (escapePath(url.path) != writtenPath) url.rawPath = writtenPath;
  url.rawQuery = query;
  return url;
}

std::string escapePath(std::string_view s) { return encode(s, kPathChars); }

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  // Nothing to decode: every byte passes as it is.
  if (s.find('%') == std::string_view::npos && (!plusAsSpace || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  const auto checked = urls::make_pct_string_view(view(s));
  if (!checked) return std::nullopt;
  urls::encoding_opts options;
  options.space_as_plus = plusAsSpace;
  return checked->decode(options);
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
  std::vector<QueryPair> pairs;
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // ';' used to separate pairs too; dropping such pieces rather than guessing keeps this
    // side agreeing with servers that do not split there.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const std::size_t eq = piece.find('=');
    std::optional<std::string> key = percentDecode(piece.substr(0, eq), true);
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::string() : percentDecode(piece.substr(eq + 1), true);
    if (key && value) pairs.push_back({std::move(*key), std::move(*value)});
  }
  return pairs;
}

std::string encodeQuery(std::vector<QueryPair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  urls::encoding_opts form;
  form.space_as_plus = true;
  std::string out;
  for (const QueryPair& p : pairs) {
    if (!out.empty()) out += '&';
    out += urls::encode(view(p.key), kQueryChars, form);
    out += '=';
    out += urls::encode(view(p.value), kQueryChars, form);
  }
  return out;
}

}  // namespace platform::url
