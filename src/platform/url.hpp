// URL parsing, escaping and query strings.
//
// The rules are deliberately strict and stable because their output is seen
// by others: error texts end up in logs, and escaped paths and queries are
// sent on the wire. A URL parsed and written back by this library therefore
// keeps the exact escaping the user wrote whenever that escaping is valid.
//
//   ParseResult r = parse("http://user@h:8080/a%2Fb?k=v#top");
//   if (!r.url) { log(r.error); return; }   // parse "...": <reason>
//   r.url->path          == "/a/b"
//   r.url->escapedPath() == "/a%2Fb"
//   r.url->requestUri()  == "/a%2Fb?k=v"
//   r.url->port()        == "8080"
#ifndef PLATFORM_URL_HPP_
#define PLATFORM_URL_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct QueryPair {
  std::string key;
  std::string value;

  bool operator==(const QueryPair&) const = default;
};

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or
// scheme:opaque[?query][#fragment] when the text after the scheme does not
// start with '/'. Text fields hold decoded values unless named raw*.
struct Url {
  std::string scheme;  // Lower-cased.
  std::string opaque;  // "mailto:x@y" has opaque "x@y"; "h:1" has opaque "1".
  std::string username;
  std::string password;
  bool hasUser = false;      // An '@' was present, even with empty userinfo.
  bool hasPassword = false;  // The userinfo held a ':'.
  std::string host;          // With ":port" and IPv6 brackets, as written.
  std::string path;
  // The path as written, kept only when it differs from escapePath(path) and
  // is a valid encoding of it; escapedPath() prefers it then.
  std::string rawPath;
  // "scheme:/path" (no "//"): toString() writes no empty authority back.
  bool omitHost = false;
  bool forceQuery = false;  // A lone trailing '?' with an empty query.
  std::string rawQuery;     // Without the '?', still escaped.
  std::string fragment;
  std::string rawFragment;  // Like rawPath, for the fragment.

  // The path in escaped form: rawPath when it is usable, else the default
  // escaping of path ("*" stays as is).
  std::string escapedPath() const;
  // The fragment in escaped form, preferring rawFragment like escapedPath().
  std::string escapedFragment() const;
  // What goes on an HTTP request line: opaque or escapedPath() ("/" for an
  // empty path), then "?" rawQuery when rawQuery is non-empty or forceQuery.
  std::string requestUri() const;
  // The URL written back in escaped form.
  std::string toString() const;
  // Escaped "user" or "user:password", as toString() writes it before '@'.
  std::string userinfo() const;
  // host without a valid ":port" suffix and without IPv6 brackets.
  std::string hostname() const;
  // The digits after host's last ':' ("" when absent or empty).
  std::string port() const;
  // parseQuery(rawQuery), errors ignored.
  std::vector<QueryPair> query() const;
};

struct ParseResult {
  std::optional<Url> url;  // Empty on error.
  // On failure `parse "<raw text quoted>": <reason>`, e.g.
  //   parse "http://h:abc": invalid port ":abc" after host
  std::string error;
};

// Parses an absolute URL or a relative reference. Never throws.
ParseResult parse(std::string_view raw);

// Escapes `s` for use as one path segment: everything but letters, digits,
// "-_.~" and ":@&=+$" becomes %XX (upper-case hex), so '/' is escaped too.
std::string pathEscape(std::string_view s);

// Escapes a whole path: like pathEscape() but '/', ';' and ',' are kept.
std::string escapePath(std::string_view s);

// Escapes `s` for a query key or value: everything but letters, digits and
// "-_.~" is escaped, and a space becomes '+'.
std::string queryEscape(std::string_view s);

// Reverse pathEscape()/queryEscape(). A '%' not followed by two hex digits
// fails with `invalid URL escape "%zz"` (stored in *error when given).
// queryUnescape() also turns '+' into a space.
std::optional<std::string> pathUnescape(std::string_view s,
                                        std::string* error = nullptr);
std::optional<std::string> queryUnescape(std::string_view s,
                                         std::string* error = nullptr);

// Parses "a=1&b=2" into pairs in input order. Pieces are split at '&' only;
// empty pieces are skipped; key and value are split at the first '=' (a
// missing '=' gives an empty value) and query-unescaped. A piece containing
// ';' is dropped with the error "invalid semicolon separator in query"; a
// piece that fails to unescape is dropped too. *firstError receives the
// semicolon error if there was one, else the first unescape error, else "".
std::vector<QueryPair> parseQuery(std::string_view rawQuery,
                                  std::string* firstError = nullptr);

// "key=value" pairs, query-escaped and joined by '&', ordered by key bytes;
// values of one key keep their order. An empty value is still written with
// its '=' ("b="). No pairs give "".
std::string encodeQuery(std::vector<QueryPair> pairs);

}  // namespace platform::url

#endif  // PLATFORM_URL_HPP_
