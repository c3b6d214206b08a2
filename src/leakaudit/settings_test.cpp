/*
 * Pins down the limits of each setting and the exact message for each refusal. Good and bad values
 * are run in loops, and the probe cases go through auditProbeConfig, which also exercises
 * newMaintenanceProbe behind it. A last probe is taken apart field by field to check unmapping and
 * the dial address.
 */
#include "leakaudit/settings.h"

#include <gtest/gtest.h>

namespace trelm::leakaudit {
namespace {

// Gives an empty string for success, so one comparison covers both outcome and text.
std::string Message(const base::Status& status) { return status ? "" : status.error().message(); }

TEST(LeakAuditSettingsTest, OperationAndWindow) {
  for (const char* op : {"test", "install", "upgrade", "reset"}) EXPECT_TRUE(checkOperation(op)) << op;
  // The match is exact: a capital letter, a leading space or a similar word is enough to fail.
  for (const char* op : {"Upgrade", "", "update", " test"}) {
    EXPECT_EQ(Message(checkOperation(op)), "--operation must be test, install, upgrade, or reset") << op;
  }
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The two accepted values are the longest window and the shortest one above zero; the refused
  // ones start at zero and at one second over the limit.
  EXPECT_TRUE(checkWindow(minutes(10)));
  EXPECT_TRUE(checkWindow(std::chrono::nanoseconds(1)));
  for (auto bad : {std::chrono::nanoseconds(minutes(10) + seconds(1)), std::chrono::nanoseconds(0),
                   std::chrono::nanoseconds(seconds(-5))}) {
    EXPECT_EQ(Message(checkWindow(bad)), "--duration must be positive and at most 10 minutes");
  }
}

TEST(LeakAuditSettingsTest, TargetsAreUnicastWithoutAZone) {
  // A private address is a valid target, and the mapped one comes back in its IPv4 form.
  auto good = parseTargets({"10.0.0.1", "2001:db8::1", "::ffff:203.0.113.7"});
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 3u);
  EXPECT_EQ((*good)[2].String(), "203.0.113.7");
  // Covers loopback, link-local, multicast, unspecified, broadcast, a host name and zones. The
  // last entry is a global address refused only for its zone.
  for (const char* bad : {"127.0.0.1", "169.254.1.1", "fe80::1%en0", "224.0.0.1", "0.0.0.0",
                          "255.255.255.255", "example.com", "2001:db8::1%en0"}) {
    // The valid address in front shows that one bad entry fails the whole list.
    auto parsed = parseTargets({"10.0.0.1", bad});
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "--target requires a unicast IP address without a zone");
  }
}

TEST(LeakAuditSettingsTest, ProbeSettings) {
  const std::string needs =
      "an active probe needs --probe-url, --expected-ip, and a wrapped maintenance command";
  const std::string url_msg =
      "--probe-url requires an HTTP(S) URL without credentials, query, or fragment";
  struct Case {
    std::string url, probe_ip, expected;
    bool wrapped;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "", "", false, ""},
      {"http://192.0.2.10/ip", "", "203.0.113.7", true, ""},
      {"https://receiver.example/ip", "198.18.7.7", "203.0.113.7", true, ""},
      {"http://192.0.2.10/ip", "", "203.0.113.7", false, needs},
      {"http://192.0.2.10/ip", "", "", true, needs},
      {"", "", "203.0.113.7", true, needs},
      {"", "192.0.2.10", "", false, needs},
      {"http://u:p@192.0.2.10/ip", "", "203.0.113.7", true, url_msg},
      {"http://192.0.2.10/ip?x=1", "", "203.0.113.7", true, url_msg},
      {"http://192.0.2.10/ip#top", "", "203.0.113.7", true, url_msg},
      {"ftp://192.0.2.10/ip", "", "203.0.113.7", true, url_msg},
      {"http://192.0.2.10:0/ip", "", "203.0.113.7", true, "--probe-url has an invalid port"},
      {"http://192.0.2.10:65536/ip", "", "203.0.113.7", true, "--probe-url has an invalid port"},
      {"https://receiver.example/ip", "", "203.0.113.7", true,
       "use a literal receiver IP in --probe-url or provide it with --probe-ip"},
      {"http://192.0.2.10/ip", "192.0.2.11", "203.0.113.7", true,
       "--probe-ip must match the literal address in --probe-url"},
      {"http://8.8.8.8/ip", "", "203.0.113.7", true,
       "use HTTPS for receivers outside the loopback or isolated test ranges"},
      {"https://127.0.0.1/ip", "", "203.0.113.7", true,
       "a loopback receiver cannot observe traffic leaving this Mac"},
      {"http://192.0.2.10/ip", "", "fe80::1%en0", true,
       "--expected-ip requires the unicast source IP the receiver should see"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.probe_ip + " " + c.expected);
    auto got = auditProbeConfig(c.url, c.probe_ip, c.expected, c.wrapped);
    // An accepted case has an empty error, so a wrong refusal shows its message in the failure
    // output.
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
  auto probe = auditProbeConfig("https://receiver.example:8443/ip", "::ffff:198.18.7.7",
                                "::ffff:203.0.113.7", true);
  // Two layers are tested: the result holds no error, and the optional inside it holds a probe.
  // The second is empty when no probe was asked for.
  ASSERT_TRUE(probe && *probe);
  EXPECT_EQ((*probe)->Receiver.String(), "198.18.7.7");
  EXPECT_EQ((*probe)->Expected.String(), "203.0.113.7");
  EXPECT_EQ((*probe)->DialAddress, "198.18.7.7:8443");
  EXPECT_TRUE(auditLabAddress(*base::ParseAddr("::1")));
  EXPECT_TRUE(auditLabAddress(*base::ParseAddr("2001:db8::5")));
  // A private address is not a lab address, so a receiver there needs HTTPS.
  EXPECT_FALSE(auditLabAddress(*base::ParseAddr("10.0.0.1")));
}

}  // namespace
}  // namespace trelm::leakaudit
