#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace platform::url {
namespace {

struct GoodParseCase {
  std::string_view input;
  std::string scheme;
  std::string opaque;
  std::string username;
  std::string password;
  std::string host;
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  std::string fragment;
  bool forceQuery;
  std::string written;  // toString()
};

TEST(UrlParseTest, SplitsComponentsAndWritesThemBack) {
  const GoodParseCase cases[] = {
      {"http://h:1", "http", "", "", "", "h:1", "", "", "", "", false,
       "http://h:1"},
      {"http://h:1/base/", "http", "", "", "", "h:1", "/base/", "", "", "",
       false, "http://h:1/base/"},
      {"http://h:1?k=1", "http", "", "", "", "h:1", "", "", "k=1", "", false,
       "http://h:1?k=1"},
      {"https://[::1]:8443/x", "https", "", "", "", "[::1]:8443", "/x", "", "",
       "", false, "https://[::1]:8443/x"},
      {"ws://127.0.0.1:5000", "ws", "", "", "", "127.0.0.1:5000", "", "", "",
       "", false, "ws://127.0.0.1:5000"},
      {"http://user:pw@h/p", "http", "", "user", "pw", "h", "/p", "", "", "",
       false, "http://user:pw@h/p"},
      // Userinfo runs to the last '@'; '@' is escaped on the way back.
      {"http://a@b:p%41@h/", "http", "", "a@b", "pA", "h", "/", "", "", "",
       false, "http://a%40b:pA@h/"},
      {"h:1", "h", "1", "", "", "", "", "", "", "", false, "h:1"},
      {"a:b", "a", "b", "", "", "", "", "", "", "", false, "a:b"},
      {"mailto:x@y?s=1", "mailto", "x@y", "", "", "", "", "", "s=1", "", false,
       "mailto:x@y?s=1"},
      {"HTTP://Host.Example/", "http", "", "", "", "Host.Example", "/", "", "",
       "", false, "http://Host.Example/"},
      {"/just/a/path?x", "", "", "", "", "", "/just/a/path", "", "x", "", false,
       "/just/a/path?x"},
      {"http://h/a%2Fb", "http", "", "", "", "h", "/a/b", "/a%2Fb", "", "",
       false, "http://h/a%2Fb"},
      // A valid but non-default spelling is kept as written.
      {"http://h/a!b%7e", "http", "", "", "", "h", "/a!b~", "/a!b%7e", "", "",
       false, "http://h/a!b%7e"},
      // Non-ASCII in an IPv6 zone is written escaped and reads back the same.
      {"http://[fe80::1%25\xc3\xa9]/", "http", "", "", "", "[fe80::1%\xc3\xa9]", "/", "",
       "", "", false, "http://[fe80::1%25%C3%A9]/"},
      {"http://[fe80::1%25%C3%A9]/", "http", "", "", "", "[fe80::1%\xc3\xa9]", "/", "",
       "", "", false, "http://[fe80::1%25%C3%A9]/"},
      // A path that begins with "//" after no authority never reads back as a host.
      {"/%2Fevil.example/\xc3\xa9", "", "", "", "", "", "//evil.example/\xc3\xa9", "", "", "",
       false, "/.//evil.example/%C3%A9"},
      {"http:/%2F\xc3\xa9", "http", "", "", "", "", "//\xc3\xa9", "", "", "", false,
       "http:////%C3%A9"},
      // A raw path that is not a valid encoding is not kept.
      {"http://h/a b", "http", "", "", "", "h", "/a b", "", "", "", false,
       "http://h/a%20b"},
      {"http://h", "http", "", "", "", "h", "", "", "", "", false, "http://h"},
      {"http://h/?", "http", "", "", "", "h", "/", "", "", "", true,
       "http://h/?"},
      // Only a single trailing '?' means "empty query".
      {"http://h/a?b?", "http", "", "", "", "h", "/a", "", "b?", "", false,
       "http://h/a?b?"},
      {"http://h/p#a%20b", "http", "", "", "", "h", "/p", "", "", "a b", false,
       "http://h/p#a%20b"},
      {"http://h/p#x!y%21", "http", "", "", "", "h", "/p", "", "", "x!y!",
       false, "http://h/p#x!y%21"},
      // Control bytes are only looked for before the fragment.
      {"http://h/#\x01", "http", "", "", "", "h", "/", "", "", "\x01", false,
       "http://h/#%01"},
      {"http:/p", "http", "", "", "", "", "/p", "", "", "", false, "http:/p"},
      {"//h/p", "", "", "", "", "h", "/p", "", "", "", false, "//h/p"},
      {"///x", "", "", "", "", "", "///x", "", "", "", false, "///x"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "", "[fe80::1%en0]:8080",
       "/", "", "", "", false, "http://[fe80::1%25en0]:8080/"},
      {"http://h:/", "http", "", "", "", "h:", "/", "", "", "", false,
       "http://h:/"},
      {"http://%C3%A9/", "http", "", "", "", "\xc3\xa9", "/", "", "", "", false,
       "http://%C3%A9/"},
      {"*", "", "", "", "", "", "*", "", "", "", false, "*"},
      {"", "", "", "", "", "", "", "", "", "", false, ""},
  };
  for (const GoodParseCase& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const ParseResult r = parse(c.input);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    EXPECT_EQ(r.error, "");
    const Url& u = *r.url;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.username, c.username);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.hasUser, !c.username.empty());
    EXPECT_EQ(u.hasPassword, !c.password.empty());
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.forceQuery, c.forceQuery);
    EXPECT_EQ(u.toString(), c.written);
  }
}

TEST(UrlParseTest, EmptyUserinfoIsStillWrittenBack) {
  const ParseResult r = parse("http://@h/");
  ASSERT_TRUE(r.url.has_value()) << r.error;
  EXPECT_TRUE(r.url->hasUser);
  EXPECT_FALSE(r.url->hasPassword);
  EXPECT_EQ(r.url->toString(), "http://@h/");

  const ParseResult withColon = parse("http://u:@h/");
  ASSERT_TRUE(withColon.url.has_value());
  EXPECT_TRUE(withColon.url->hasPassword);
  EXPECT_EQ(withColon.url->toString(), "http://u:@h/");
}

TEST(UrlParseTest, RelativePathWithColonIsProtectedWhenWritten) {
  Url u;
  u.path = "a:b/c";
  EXPECT_EQ(u.toString(), "./a:b/c");
  // A host forces the '/' that separates it from a rootless path.
  u.host = std::string(1, 'h');
  EXPECT_EQ(u.toString(), "//h/a:b/c");
}

struct BadParseCase {
  std::string_view input;
  std::string_view error;
};

TEST(UrlParseTest, ReportsErrorsWithQuotedInput) {
  const BadParseCase cases[] = {
      {"http://h:abc",
       R"(parse "http://h:abc": invalid port ":abc" after host)"},
      {"http://h:1a/",
       R"(parse "http://h:1a/": invalid port ":1a" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
      {"http://h\x01",
       R"(parse "http://h\x01": net/url: invalid control character in URL)"},
      // The fragment is not part of the text quoted for errors before it...
      {"http://h\x7f/#frag",
       R"(parse "http://h\x7f/": net/url: invalid control character in URL)"},
      // ...but is when the fragment itself is at fault.
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x/",
       R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8a/",
       R"(parse "http://[::1]:8a/": invalid port ":8a" after host)"},
      {"http://[fe80::1%en0]/",
       R"(parse "http://[fe80::1%en0]/": invalid URL escape "%en")"},
      {"http://[fe80::1%25%0A]/",
       R"(parse "http://[fe80::1%25%0A]/": invalid URL escape "%0A")"},
      {"http://a b/",
       R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://a{b/",
       R"(parse "http://a{b/": invalid character "{" in host name)"},
      // Hosts may %-encode only non-ASCII bytes.
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://u v@h/", R"(parse "http://u v@h/": net/url: invalid userinfo)"},
      {"http://%zz@h/", R"(parse "http://%zz@h/": invalid URL escape "%zz")"},
      // The host is checked before the userinfo.
      {"http://u v@h:x/",
       R"(parse "http://u v@h:x/": invalid port ":x" after host)"},
      {"1a:b",
       R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"cache_object:foo/bar",
       R"(parse "cache_object:foo/bar": )"
       "first path segment in URL cannot contain colon"},
  };
  for (const BadParseCase& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const ParseResult r = parse(c.input);
    EXPECT_FALSE(r.url.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(UrlHostTest, SplitsHostnameAndPort) {
  struct Case {
    std::string host;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"h:1", "h", "1"},
      {"[::1]:8443", "::1", "8443"},
      {"[::1]", "::1", ""},
      {"h", "h", ""},
      {"h:", "h", ""},
      {"h:x", "h:x", ""},  // Not a port, so not split off.
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Url u;
    u.host = c.host;
    EXPECT_EQ(u.hostname(), c.hostname);
    EXPECT_EQ(u.port(), c.port);
  }
}

TEST(UrlEscapedPathTest, PrefersAValidRawPath) {
  struct Case {
    std::string path;
    std::string rawPath;
    std::string escaped;
  };
  const Case cases[] = {
      {"/a b", "", "/a%20b"},
      {"/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/a!b", "/a!b", "/a!b"},
      {"/[x]", "/%5Bx]", "/%5Bx]"},
      {"/a/b", "/x", "/a/b"},       // Spells a different path.
      {"/a b", "/a b", "/a%20b"},   // Holds a byte that must be escaped.
      {"/a?b", "/a?b", "/a%3Fb"},
      {"/a", "/%zz", "/a"},          // Not decodable.
      {"*", "", "*"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " raw " + c.rawPath);
    Url u;
    u.path = c.path;
    u.rawPath = c.rawPath;
    EXPECT_EQ(u.escapedPath(), c.escaped);
  }
}

TEST(UrlRequestUriTest, BuildsRequestTarget) {
  struct Case {
    std::string_view input;
    std::string_view requestUri;
  };
  const Case cases[] = {
      {"http://h", "/"},
      {"http://h?", "/?"},
      {"http://h/p?", "/p?"},
      {"http://h/a%2Fb?x=1", "/a%2Fb?x=1"},
      {"http://h/a b?q=a b", "/a%20b?q=a b"},  // The query is taken as is.
      {"http://h/p#f", "/p"},
      {"mailto:x@y?s", "x@y?s"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const ParseResult r = parse(c.input);
    ASSERT_TRUE(r.url.has_value()) << r.error;
    EXPECT_EQ(r.url->requestUri(), c.requestUri);
  }

  Url authorityLike;
  authorityLike.scheme = "http";
  authorityLike.opaque = "//h/p";
  EXPECT_EQ(authorityLike.requestUri(), "http://h/p");
}

TEST(UrlEscapeTest, EscapesPerComponent) {
  struct Case {
    std::string_view input;
    std::string_view segment;  // pathEscape
    std::string_view path;     // escapePath
    std::string_view query;    // queryEscape
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"-_.~Az09", "-_.~Az09", "-_.~Az09", "-_.~Az09"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"/a/b", "%2Fa%2Fb", "/a/b", "%2Fa%2Fb"},
      {"a;b,c", "a%3Bb%2Cc", "a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"!'()*", "%21%27%28%29%2A", "%21%27%28%29%2A", "%21%27%28%29%2A"},
      {"\xc3\xa9\xff", "%C3%A9%FF", "%C3%A9%FF", "%C3%A9%FF"},
      {"\x01\x7f", "%01%7F", "%01%7F", "%01%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(pathEscape(c.input), c.segment);
    EXPECT_EQ(escapePath(c.input), c.path);
    EXPECT_EQ(queryEscape(c.input), c.query);
  }
}

TEST(UrlUnescapeTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(queryUnescape("a+b%20c%e9"), "a b c\xe9");
  EXPECT_EQ(pathUnescape("a+b%2F"), "a+b/");

  struct Bad {
    std::string_view input;
    std::string_view error;
  };
  const Bad bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"a%2", R"(invalid URL escape "%2")"},
      {"%zz%", R"(invalid URL escape "%zz")"},
      {"ok%g1x", R"(invalid URL escape "%g1")"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.input);
    std::string error;
    EXPECT_FALSE(queryUnescape(b.input, &error).has_value());
    EXPECT_EQ(error, b.error);
    error.clear();
    EXPECT_FALSE(pathUnescape(b.input, &error).has_value());
    EXPECT_EQ(error, b.error);
  }
}

TEST(UrlQueryTest, ParsesAndReencodes) {
  struct Case {
    std::string_view raw;
    std::vector<QueryPair> pairs;
    std::string_view error;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", {}, "", ""},
      {"z=1&a=2&b=%zz", {{"z", "1"}, {"a", "2"}}, R"(invalid URL escape "%zz")",
       "a=2&z=1"},
      {"q=a+b&x=1;y=2", {{"q", "a b"}}, "invalid semicolon separator in query",
       "q=a+b"},
      {"a=1&a=0&b", {{"a", "1"}, {"a", "0"}, {"b", ""}}, "", "a=1&a=0&b="},
      {"&&a=b=c&", {{"a", "b=c"}}, "", "a=b%3Dc"},
      {"=v&k=", {{"", "v"}, {"k", ""}}, "", "=v&k="},
      // The first unescape error is kept, but any semicolon error wins.
      {"%zz=1&x=%&y=1;&k=v", {{"k", "v"}},
       "invalid semicolon separator in query", "k=v"},
      {"%zz=1&x=%", {}, R"(invalid URL escape "%zz")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.raw));
    std::string error = "stale";
    const std::vector<QueryPair> pairs = parseQuery(c.raw, &error);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(encodeQuery(pairs), c.encoded);
  }
}

TEST(UrlQueryTest, EncodesSortedByKeyBytesKeepingValueOrder) {
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}),
            "a=x&b=2&b=1");
  // Non-ASCII keys sort after ASCII ones, as unsigned bytes.
  EXPECT_EQ(encodeQuery({{"\xc3\xa9", "1"}, {"z", "1"}}), "z=1&%C3%A9=1");
  EXPECT_EQ(encodeQuery({{"a b", "c&d=e"}}), "a+b=c%26d%3De");
}

TEST(UrlQueryTest, UrlQueryParsesRawQuery) {
  const ParseResult r = parse("http://h/?x=1&y=a%20b&bad=%");
  ASSERT_TRUE(r.url.has_value());
  EXPECT_EQ(r.url->query(),
            (std::vector<QueryPair>{{"x", "1"}, {"y", "a b"}}));
}

}  // namespace
}  // namespace platform::url
