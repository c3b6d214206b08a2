#include "base/url.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

URL MustParse(std::string_view text) {
  auto url = ParseURL(text);
  EXPECT_TRUE(url.has_value()) << text << ": " << url.error().message();
  return url.value_or(URL());
}

TEST(ParseURL, Parts) {
  struct Case {
    std::string_view in, scheme, username, host, hostname, port, path, raw_query, fragment;
  } cases[] = {
      {"HTTP://example.com/a/b?x=1#top", "http", "", "example.com", "example.com", "", "/a/b",
       "x=1", "top"},
      {"vless://uuid@1.2.3.4:443?security=reality#name", "vless", "uuid", "1.2.3.4:443", "1.2.3.4",
       "443", "", "security=reality", "name"},
      {"trojan://p%40ss%3Aword@[2001:db8::1]:8443/?sni=a.example", "trojan", "p@ss:word",
       "[2001:db8::1]:8443", "2001:db8::1", "8443", "/", "sni=a.example", ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/",
       "", ""},
      {"http://[::1]/", "http", "", "[::1]", "::1", "", "/", "", ""},
      {"http://host:/x", "http", "", "host:", "host", "", "/x", "", ""},
      {"http://a/b%20c/%E4%B8%AD#frag%20ment", "http", "", "a", "a", "", "/b c/中", "",
       "frag ment"},
      {"hy2://secret@h.example:443/?insecure=1", "hy2", "secret", "h.example:443", "h.example",
       "443", "/", "insecure=1", ""},
      {"/relative/path?q", "", "", "", "", "", "/relative/path", "q", ""},
      {"brook://wsserver?wsserver=wss%3A%2F%2Fh%3A443%2Fp", "brook", "", "wsserver", "wsserver", "", "",
       "wsserver=wss%3A%2F%2Fh%3A443%2Fp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URL u = MustParse(c.in);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.user ? u.user->username : "", c.username);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.raw_query);
    EXPECT_EQ(u.fragment, c.fragment);
  }
}

TEST(ParseURL, UserinfoPassword) {
  URL with = MustParse("ss://user:p%2Fw%20d@h:1");
  ASSERT_TRUE(with.user.has_value());
  EXPECT_EQ(with.user->username, "user");
  EXPECT_EQ(with.user->password, "p/w d");
  EXPECT_EQ(with.Redacted(), "ss://user:xxxxx@h:1");

  URL empty_password = MustParse("x://u:@h");
  EXPECT_EQ(empty_password.user->password, "");
  URL without = MustParse("x://u@h");
  EXPECT_FALSE(without.user->password.has_value());
  // The last '@' ends the user information.
  EXPECT_EQ(MustParse("x://a@b@h").user->username, "a@b");
}

TEST(ParseURL, OpaqueAndOmittedHost) {
  URL mail = MustParse("mailto:someone@example.com");
  EXPECT_EQ(mail.opaque, "someone@example.com");
  EXPECT_TRUE(mail.host.empty());
  URL file = MustParse("file:/etc/hosts");
  EXPECT_TRUE(file.omit_host);
  EXPECT_EQ(file.path, "/etc/hosts");
  EXPECT_EQ(file.String(), "file:/etc/hosts");
  EXPECT_TRUE(MustParse("http://h/?").force_query);
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"vless://u@h:44x?a=1", R"(parse "vless://u@h:44x?a=1": invalid port ":44x" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"x://u%zz@h", R"(parse "x://u%zz@h": invalid URL escape "%zz")"},
      {"x://u%41@h", ""},
      {"x://u^@h", R"(parse "x://u^@h": net/url: invalid userinfo)"},
      {"http://h%41/", R"(parse "http://h%41/": invalid URL escape "%41")"},
      {"http://h^/", R"(parse "http://h^/": invalid character "^" in host name)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"a:b/c:d", ""},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
      {"http://h:80/p#x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(url.has_value()) << url.error().message();
      continue;
    }
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(ParseURL, ErrorKeepsTheCause) {
  auto url = ParseURL("http://h:x");
  ASSERT_FALSE(url.has_value());
  ASSERT_EQ(url.error().causes().size(), 1u);
  EXPECT_EQ(url.error().causes()[0]->message(), R"(invalid port ":x" after host)");
}

TEST(ParseURL, StringRoundTrips) {
  for (std::string_view text : {"http://user:pa%40ss@example.com:8080/a%2Fb/c?x=1&y=2#f",
                                "vless://uuid@[2001:db8::1]:443?security=reality#n%20m",
                                "http://h/a%20b", "mailto:a@b", "/p?q=1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MustParse(text).String(), text);
  }
  URL u = MustParse("http://h/a%2Fb");
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.raw_path, "/a%2Fb");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb");
  EXPECT_EQ(MustParse("http://h/p?q=1").RequestURI(), "/p?q=1");
}

TEST(Query, FormDecoding) {
  URL u = MustParse("x://h/?b=2&a=x+y&a=%E4%B8%AD&c&&d=1=2&e=%zz&f=ok");
  Values q = u.Query();
  EXPECT_EQ(q.Get("a"), "x y");
  EXPECT_EQ(std::vector<std::string>(q.All("a").begin(), q.All("a").end()),
            (std::vector<std::string>{"x y", "中"}));
  EXPECT_EQ(q.Get("b"), "2");
  EXPECT_TRUE(q.Has("c"));
  EXPECT_EQ(q.Get("c"), "");
  EXPECT_EQ(q.Get("d"), "1=2");
  EXPECT_FALSE(q.Has("e"));  // a bad escape drops the pair
  EXPECT_EQ(q.Get("f"), "ok");
  EXPECT_EQ(q.Get("missing"), "");
}

TEST(Query, ParseQueryReportsTheFirstFailure) {
  auto bad = ParseQuery("a=1&b=%zz&c=%yy");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(invalid URL escape "%zz")");
  auto semicolon = ParseQuery("a=1;b=2");
  ASSERT_FALSE(semicolon.has_value());
  EXPECT_EQ(semicolon.error().message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("k=v")->Get("k"), "v");
}

TEST(Query, EncodeSortsKeys) {
  Values v;
  v.Add("z", "1");
  v.Add("a", "x y");
  v.Add("a", "&=");
  v.Set("m", "中");
  EXPECT_EQ(v.Encode(), "a=x+y&a=%26%3D&m=%E4%B8%AD&z=1");
  v.Del("a");
  EXPECT_EQ(v.Encode(), "m=%E4%B8%AD&z=1");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(Escaping, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b/c?d=e&f+g~"), "a+b%2Fc%3Fd%3De%26f%2Bg~");
  EXPECT_EQ(PathEscape("a b/c?d=e&f+g"), "a%20b%2Fc%3Fd=e&f+g");
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(*PathUnescape("a+b%2Fc"), "a+b/c");
  EXPECT_EQ(QueryUnescape("%G1").error().message(), R"(invalid URL escape "%G1")");
  EXPECT_EQ(PathUnescape("ab%").error().message(), R"(invalid URL escape "%")");
}

}  // namespace
}  // namespace trelm::base
