/*
 * Checks the HTTP host sniffer with tables of raw request bytes and expected names, then its
 * minimum length, then the port stripping alone. An empty expectation means that nothing may be
 * recognised.
 */
#include <string>

#include <gtest/gtest.h>

#include "sniff/sniff.h"

namespace trelm::sniff {
namespace {

TEST(SniffHTTPHost, Requests) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Entries that expect "" are at least 16 bytes long, so it is the rule named in the entry that
  // rejects them and not the length check. The TLS entry passes an explicit length of 5 because
  // its bytes include a zero, which would otherwise end the string early.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"port dropped, lower-cased", "GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com"},
      {"host name in any case, white space trimmed",
       "POST /x HTTP/1.1\r\nUser-Agent: t\r\nhOsT: \t a.example \r\n\r\n", "a.example"},
      {"first Host line decides", "PUT / HTTP/1.1\r\nHost: one.example\r\nHost: two.example\r\n\r\n",
       "one.example"},
      {"method compared upper-cased", "get / HTTP/1.1\r\nHost: low.example\r\n\r\n", "low.example"},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: o.example\r\n\r\n", "o.example"},
      {"CONNECT", "CONNECT c.example:443 HTTP/1.1\r\nHost: c.example:443\r\n\r\n", "c.example"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: h.example\r\n", "h.example"},
      {"PATCH", "PATCH / HTTP/1.1\r\nHost: p.example\r\n", "p.example"},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: d.example\r\n", "d.example"},
      {"line cut by the end is read to the end", "GET / HTTP/1.1\r\nHost: cut.exam", "cut.exam"},
      {"lines without a colon are skipped", "GET / HTTP/1.1\r\nnonsense\r\nHost: s.example\r\n\r\n", "s.example"},
      {"bracketed IPv6 with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", ""},
      {"bare IPv6", "GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", ""},
      {"IPv4", "GET / HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", ""},
      {"IPv4 with port", "GET / HTTP/1.1\r\nHost: 192.0.2.7:80\r\n\r\n", ""},
      {"empty value", "GET / HTTP/1.1\r\nHost:   \r\n\r\n", ""},
      {"Host after the empty line", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: body.example\r\n", ""},
      {"no Host line", "GET / HTTP/1.1\r\nAccept: */*\r\nX-A: b\r\n", ""},
      {"name must be exactly host", "GET / HTTP/1.1\r\nHost : x.example\r\nX-Host: y.example\r\n\r\n", ""},
      {"TRACE is not sniffed", "TRACE / HTTP/1.1\r\nHost: t.example\r\n\r\n", ""},
      {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: e.example\r\n\r\n", ""},
      {"no line end", "GET / HTTP/1.1 Host: n.example", ""},
      {"TLS bytes", std::string("\x16\x03\x01\x00\x30", 5) + std::string(20, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffHTTPHost(c.bytes), c.want);
    // The general entry point has to agree with the HTTP sniffer on all these inputs, including
    // those without a result.
    EXPECT_EQ(SniffDomain(c.bytes), c.want);
  }
}

TEST(SniffHTTPHost, SixteenBytesAreTheMinimum) {
  const std::string complete = "GET /\r\nHost: ab\r\n";  // 17 bytes
  ASSERT_EQ(complete.size(), 17u);
  EXPECT_EQ(SniffHTTPHost(complete), "ab");
  // The cut removes the final "\n" and leaves "Host: ab\r" as an unfinished line; the stray "\r"
  // is trimmed as white space, so the name is still "ab".
  EXPECT_EQ(SniffHTTPHost(complete.substr(0, 16)), "ab");
  // Apart from its length this request would yield "a", so the empty result can come only from the
  // minimum.
  const std::string short_request = "GET /\r\nHost: a\r";  // 15 bytes, line and Host complete
  ASSERT_EQ(short_request.size(), 15u);
  EXPECT_EQ(SniffHTTPHost(short_request), "");
  // Covers the lengths 0 to 15, including an empty input and cuts in the middle of a line end.
  for (size_t size = 0; size < 16; ++size) {
    SCOPED_TRACE(size);
    std::string cut = complete.substr(0, size);
    EXPECT_EQ(SniffHTTPHost(cut), "");
  }
}

TEST(HostWithoutPort, Forms) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  // Brackets are the subtle part: in "[a]b]" the first "]" closes the host, while "[[2001:db8::1"
  // and "[abc[" have none, so brackets are peeled off both ends instead. A lone ":80" leaves an
  // empty host.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com:", "example.com"},
      {":80", ""},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[a]b]", "a"},
      {"[[2001:db8::1", "2001:db8::1"},
      {"[abc[", "abc"},
      {"2001:db8::1", "2001:db8::1"},
      {"a:b:c", "a:b:c"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostWithoutPort(c.host), c.want);
  }
}

}  // namespace
}  // namespace trelm::sniff
