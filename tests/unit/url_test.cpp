#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::url {
namespace {

struct GoodParseCase {
  std::string_view input;
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string path;
  std::string rawPath;
  std::string rawQuery;
  std::string written;  // toString()
};

TEST(UrlParseTest, SplitsComponentsAndWritesThemBack) {
  const GoodParseCase cases[] = {
      {"http://h:1", "http", "", "", "h:1", "", "", "", "http://h:1"},
      {"http://h:1/base/", "http", "", "", "h:1", "/base/", "", "", "http://h:1/base/"},
      {"http://h:1?k=1", "http", "", "", "h:1", "", "", "k=1", "http://h:1?k=1"},
      {"https://[::1]:8443/x", "https", "", "", "[::1]:8443", "/x", "", "", "https://[::1]:8443/x"},
      {"ws://127.0.0.1:5000", "ws", "", "", "127.0.0.1:5000", "", "", "", "ws://127.0.0.1:5000"},
      {"http://user:pw@h/p", "http", "user", "pw", "h", "/p", "", "", "http://user:pw@h/p"},
      {"http://a%40b:p%41@h/", "http", "a@b", "pA", "h", "/", "", "", "http://a%40b:pA@h/"},
      // Userinfo runs to the last '@'.
      {"http://a@b:p%41@h/", "http", "a@b", "pA", "h", "/", "", "", "http://a%40b:pA@h/"},
      // The scheme is lower-cased; the host keeps its letter case.
      {"HTTP://Host.Example/", "http", "", "", "Host.Example", "/", "", "", "http://Host.Example/"},
      {"/just/a/path?x", "", "", "", "", "/just/a/path", "", "x", "/just/a/path?x"},
      {"http://h/a%2Fb", "http", "", "", "h", "/a/b", "/a%2Fb", "", "http://h/a%2Fb"},
      // A valid but non-standard spelling is kept as written.
      {"http://h/a!b%7e", "http", "", "", "h", "/a!b~", "/a!b%7e", "", "http://h/a!b%7e"},
      // Brackets in a path, as clients send them, are taken and kept.
      {"http://h/a[b]", "http", "", "", "h", "/a[b]", "/a[b]", "", "http://h/a[b]"},
      // A standard spelling is not kept twice.
      {"http://h/a%20b", "http", "", "", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://%C3%A9/", "http", "", "", "\xc3\xa9", "/", "", "", "http://%C3%A9/"},
      // The query is passed on byte for byte, whatever the URL grammar thinks of it.
      {"http://h/p?q=a|b&c=%zz&d=\xc3\xa9", "http", "", "", "h", "/p", "", "q=a|b&c=%zz&d=\xc3\xa9",
       "http://h/p?q=a|b&c=%zz&d=\xc3\xa9"},
      {"http://h/a?b?", "http", "", "", "h", "/a", "", "b?", "http://h/a?b?"},
      // An empty query and a fragment are not kept.
      {"http://h/?", "http", "", "", "h", "/", "", "", "http://h/"},
      {"http://h/p#a%20b", "http", "", "", "h", "/p", "", "", "http://h/p"},
      {"http://h:/", "http", "", "", "h:", "/", "", "", "http://h:/"},
      {"http://", "http", "", "", "", "", "", "", "http://"},
      {"//h/p", "", "", "", "h", "/p", "", "", "//h/p"},
      {"*", "", "", "", "", "*", "*", "", "*"},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const GoodParseCase& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const auto r = parse(c.input);
    ASSERT_TRUE(r) << r.error().message;
    const Url& u = *r;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.username, c.username);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.hasUser, !c.username.empty());
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.rawPath, c.rawPath);
    EXPECT_EQ(u.rawQuery, c.rawQuery);
    EXPECT_EQ(u.toString(), c.written);
    const auto again = parse(u.toString());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->toString(), c.written);
  }
}

TEST(UrlParseTest, EmptyUserinfoIsStillWrittenBack) {
  const auto r = parse("http://@h/");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->hasUser);
  EXPECT_EQ(r->toString(), "http://@h/");
}

TEST(UrlParseTest, RelativePathsAreProtectedWhenWritten) {
  Url u;
  u.path = "a:b/c";
  EXPECT_EQ(u.toString(), "./a:b/c");
  // A host forces the '/' that separates it from a rootless path.
  u.host = "h";
  EXPECT_EQ(u.toString(), "//h/a:b/c");

  // A path that begins with "//" after no authority never reads back as a host.
  Url doubled;
  doubled.path = "//evil.example/x";
  EXPECT_EQ(doubled.toString(), "/.//evil.example/x");
  const auto back = parse(doubled.toString());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "");
  EXPECT_EQ(back->path, "/.//evil.example/x");
}

TEST(UrlParseTest, RefusesWithQuotedInput) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      // The remote host of the back end with a port that is not a number.
      {"http://h:abc", R"(parse "http://h:abc": invalid port or host)"},
      {"http://h:1a/", R"(parse "http://h:1a/": invalid port or host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port or host)"},
      {"http://[::1", R"(parse "http://[::1": malformed URL)"},
      {"http://[fe80::1%25en0]/", R"(parse "http://[fe80::1%25en0]/": malformed URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": malformed URL)"},
      {"http://h/a%4", R"(parse "http://h/a%4": malformed URL)"},
      {"http://h/\xc3\xa9", "parse \"http://h/\xc3\xa9\": malformed URL"},
      {":foo", R"(parse ":foo": malformed URL)"},
      {"1a:b", R"(parse "1a:b": malformed URL)"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": malformed URL)"},
      // A target needs a host to be forwarded to.
      {"http:/p", R"(parse "http:/p": missing "//" and host after the scheme)"},
      {"mailto:x@y", R"(parse "mailto:x@y": missing "//" and host after the scheme)"},
      // Blanks and controls would end a request line early, in the query too.
      {"http://a b/", R"(parse "http://a b/": blank or control character in URL)"},
      {"http://h/p?q=1\r\nX: y", R"(parse "http://h/p?q=1\r\nX: y": blank or control character in URL)"},
      {"http://h/#\x7f", R"(parse "http://h/#\x7f": blank or control character in URL)"},
      // A host may escape only bytes outside ASCII: a registered port text must not smuggle
      // another host or a header line in.
      {"http://%41/", R"(parse "http://%41/": escaped ASCII byte "%41" in host)"},
      {"http://127.0.0.1:80@evil%0D%0AX:1",
       R"(parse "http://127.0.0.1:80@evil%0D%0AX:1": escaped ASCII byte "%0D" in host)"},
      {"http://h%2Fx/", R"(parse "http://h%2Fx/": escaped ASCII byte "%2F" in host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const auto r = parse(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(UrlHostTest, SplitsHostnameAndPort) {
  struct Case {
    std::string host;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"h:1", "h", "1"},    {"[::1]:8443", "::1", "8443"},
      {"[::1]", "::1", ""}, {"h", "h", ""},
      {"h:", "h", ""},      {"h:x", "h:x", ""},  // Not a port, so not split off.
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
      {"/a/b", "/x", "/a/b"},      // Spells a different path.
      {"/a b", "/a b", "/a%20b"},  // Holds a byte that must be escaped.
      {"/a?b", "/a?b", "/a%3Fb"},
      {"/a", "/%zz", "/a"},  // Not decodable.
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
      {"http://h?", "/"},
      {"http://h/a%2Fb?x=1", "/a%2Fb?x=1"},
      {"http://h/a%20b?q=a|b", "/a%20b?q=a|b"},
      {"http://h/p#f", "/p"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.input));
    const auto r = parse(c.input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->requestUri(), c.requestUri);
  }
}

TEST(UrlEscapeTest, EscapesPathsAndQueryFields) {
  struct Case {
    std::string_view input;
    std::string_view path;   // escapePath
    std::string_view query;  // a query key or value written by encodeQuery
  };
  const Case cases[] = {
      {"", "", ""},
      {"-_.~Az09", "-_.~Az09", "-_.~Az09"},
      {"a b", "a%20b", "a+b"},
      {"/a/b", "/a/b", "%2Fa%2Fb"},
      {"a;b,c", "a;b,c", "a%3Bb%2Cc"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D", "%21%27%28%29%2A%5B%5D"},
      {"\xc3\xa9\xff", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string_view("\x01\x7f\0", 3), "%01%7F%00", "%01%7F%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.input));
    EXPECT_EQ(escapePath(c.input), c.path);
    EXPECT_EQ(encodeQuery({{"k", std::string(c.input)}}), "k=" + std::string(c.query));
  }
}

TEST(UrlPercentDecodeTest, DecodesAndRejectsBadEscapes) {
  EXPECT_EQ(percentDecode("a+b%20c%e9%2F"), "a+b c\xe9/");
  EXPECT_EQ(percentDecode("a+b%20c%e9%2F", true), "a b c\xe9/");
  EXPECT_EQ(percentDecode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(percentDecode(""), "");
  // Bytes the URL grammar would refuse pass: this decodes what clients send.
  EXPECT_EQ(percentDecode("|\xff "), "|\xff ");
  for (std::string_view bad : {"%", "a%2", "%zz%", "ok%g1x", "%%41"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(percentDecode(bad).has_value());
    EXPECT_FALSE(percentDecode(bad, true).has_value());
  }
}

TEST(UrlQueryTest, ParsesAndReencodes) {
  struct Case {
    std::string_view raw;
    std::vector<QueryPair> pairs;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"z=1&a=2&b=%zz", {{"z", "1"}, {"a", "2"}}, "a=2&z=1"},
      {"q=a+b&x=1;y=2", {{"q", "a b"}}, "q=a+b"},
      {"a=1&a=0&b", {{"a", "1"}, {"a", "0"}, {"b", ""}}, "a=1&a=0&b="},
      {"&&a=b=c&", {{"a", "b=c"}}, "a=b%3Dc"},
      {"=v&k=", {{"", "v"}, {"k", ""}}, "=v&k="},
      {"%zz=1&x=%&y=1;&k=v", {{"k", "v"}}, "k=v"},
      {"%zz=1&x=%", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.raw));
    const std::vector<QueryPair> pairs = parseQuery(c.raw);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(encodeQuery(pairs), c.encoded);
  }
}

TEST(UrlQueryTest, EncodesSortedByKeyBytesKeepingValueOrder) {
  EXPECT_EQ(encodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
  // Non-ASCII keys sort after ASCII ones, as unsigned bytes.
  EXPECT_EQ(encodeQuery({{"\xc3\xa9", "1"}, {"z", "1"}}), "z=1&%C3%A9=1");
  EXPECT_EQ(encodeQuery({{"a b", "c&d=e"}}), "a+b=c%26d%3De");
}

}  // namespace
}  // namespace platform::url
