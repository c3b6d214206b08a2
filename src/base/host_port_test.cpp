/*
 * Runs tables of addresses through SplitHostPort, one for accepted forms and one for exact error
 * texts, then checks that JoinHostPort brackets hosts where needed and that its output splits
 * back.
 */
#include "base/host_port.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(SplitHostPort, Splits) {
  // Empty hosts and empty ports are accepted as they are, as long as the colon between them is
  // present.
  struct Case {
    std::string_view in, host, port;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443"},
      {":80", "", "80"},
      {"example.com:", "example.com", ""},
      {"host:http", "host", "http"},  // the port is not checked
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto split = SplitHostPort(c.in);
    ASSERT_TRUE(split.has_value()) << split.error().message();
    // The extra parentheses keep the comma inside the braces from being read as a macro argument
    // separator.
    EXPECT_EQ(*split, (HostPort{std::string(c.host), std::string(c.port)}));
  }
}

TEST(SplitHostPort, Errors) {
  // The order of the checks decides which reason is given. "::1" has a last colon, so it is not
  // missing a port, but its host part ":" holds another colon. "[a[b]:80" passes the bracket and
  // colon checks, and the search from index 1 then finds the inner '['.
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]80", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "address a[b]:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto split = SplitHostPort(c.in);
    // The streamed text is evaluated only when the assertion fails, that is, when there is a value
    // to print.
    ASSERT_FALSE(split.has_value()) << split->host << " " << split->port;
    EXPECT_EQ(split.error().message(), c.error);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // Joined as "[2001:db8::1]:8443"; without the brackets the split would fail with too many
  // colons.
  auto back = SplitHostPort(JoinHostPort("2001:db8::1", "8443"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->host, "2001:db8::1");
}

}  // namespace
}  // namespace trelm::base
