// URLs of targets and of the requests sent to them.
//
// Boost.URL reads the scheme, the authority and the path; what is ours is what others
// see: a host kept with its port and letter case as written, an escaped path kept beside
// the decoded one only when it differs from the standard escaping, a query passed on
// byte for byte, and the query cleaning of the forwarding engine.
//
//   auto r = parse("http://user@h:8080/a%2Fb?k=v");
//   if (!r) { log(r.error().message); return; }   // parse "...": <reason>
//   r->path          == "/a/b"
//   r->escapedPath() == "/a%2Fb"
//   r->requestUri()  == "/a%2Fb?k=v"
//   r->port()        == "8080"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace platform::url {

struct QueryPair {
  std::string key;
  std::string value;

  bool operator==(const QueryPair&) const = default;
};

// [scheme://][userinfo@host]path[?query]. Text fields hold decoded values unless named
// raw*. A fragment is read past and not kept: nothing sends one on.
struct Url {
  std::string scheme;  // Lower-cased.
  std::string username;
  std::string password;
  bool hasUser = false;  // An '@' was present, even with empty userinfo.
  std::string host;      // With ":port" and IPv6 brackets, as written.
  std::string path;
  // The path as written, kept only when it differs from escapePath(path) and is a valid
  // encoding of it; escapedPath() prefers it then.
  std::string rawPath;
  std::string rawQuery;  // Without the '?', as written.

  // The path in escaped form: rawPath when it is usable, else the standard escaping of
  // path ("*" stays as is).
  std::string escapedPath() const;
  // What goes on an HTTP request line: escapedPath() ("/" for an empty path), then "?"
  // and rawQuery when rawQuery is not empty.
  std::string requestUri() const;
  // The URL written back in escaped form; parse() reads it back as the same URL.
  std::string toString() const;
  // host without a valid ":port" suffix and without IPv6 brackets.
  std::string hostname() const;
  // The digits after host's last ':' ("" when absent or empty).
  std::string port() const;
};

struct ParseFailure {
  // `parse "<raw text quoted>": <reason>`, e.g.
  //   parse "http://h:abc": invalid port or host
  std::string message;
};

using ParsedUrl = boost::system::result<Url, ParseFailure>;

// Parses an absolute URL with an authority ("http://h:1/base") or a relative reference
// ("/a%2Fb?x"). Never throws. The result has no value() that could throw either: test it,
// then use * or ->.
ParsedUrl parse(std::string_view raw);

// A URL text with its parse, for a text that is parsed once and read many times.
struct ParsedText {
  explicit ParsedText(std::string raw) : text(std::move(raw)), url(parse(text)) {}

  std::string text;
  ParsedUrl url;
};

// Escapes a whole path: everything but letters, digits, "-_.~" and "$&+,/:;=@" becomes
// %XX (upper-case hex).
std::string escapePath(std::string_view s);

// Decodes %XX escapes, and '+' to a blank when plusAsSpace. Fails on a '%' that is not
// followed by two hexadecimal digits; every other byte passes as it is.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// Parses "a=1&b=2" into pairs in input order. Pieces are split at '&' only; empty
// pieces, pieces holding ';' and pieces that fail to decode (percentDecode() with '+' as
// a blank) are dropped; key and value are split at the first '=' (a missing '=' gives an
// empty value).
std::vector<QueryPair> parseQuery(std::string_view rawQuery);

// "key=value" pairs joined by '&', ordered by key bytes; values of one key keep their
// order. Keys and values are escaped like form fields: everything but letters, digits and
// "-_.~" becomes %XX, a blank '+'. An empty value is still written with its '=' ("b=").
// No pairs give "".
std::string encodeQuery(std::vector<QueryPair> pairs);

}  // namespace platform::url
