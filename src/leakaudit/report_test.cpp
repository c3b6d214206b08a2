/*
 * Checks the report's counting, status history, verdicts and text on hand-made packets and
 * samples, without any capture. The verdict rules are tested as tables in which most rows differ
 * from a neighbour or from a baseline in one condition, so a failing row points at the rule that
 * broke. The text test runs in a fixture that fixes the time zone, because the expected lines
 * contain local times.
 */
#include "leakaudit/report.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/cpu_time.h"

namespace trelm::leakaudit {
namespace {

// Only the destination and the query name matter to these tests; the rest is filler. An IPv6
// destination needs brackets around the address, as summarize takes the port from the last colon.
leakcheck::OutPacket To(std::string dst, std::string qname = {}) {
  return {.At = 0, .Dst = std::move(dst), .SrcPort = 5000, .Proto = "udp", .Bytes = 80,
          .QName = std::move(qname)};
}

// Each text must be a valid address, since the parse result is dereferenced without a check.
std::vector<base::IPAddr> IPs(std::initializer_list<const char*> texts) {
  std::vector<base::IPAddr> out;
  for (const char* t : texts) out.push_back(*base::ParseAddr(t));
  return out;
}

TEST(SummarizeTest, CountsAndVerdicts) {
  const std::vector<leakcheck::OutPacket> packets = {
      To("[::ffff:203.0.113.7]:443"),         // a target, captured in mapped form
      To("1.1.1.1:53"),                       // port 53 of a public address
      To("192.168.1.1:53", "example.com"),    // a query to a private resolver
      To("192.168.1.1:80"),                   // private, not counted
      To("[2001:db8::1]:443"),
      To("8.8.4.4:443"),
  };
  struct Case {
    std::vector<base::IPAddr> targets;
    bool complete;
    std::vector<leakcheck::OutPacket> packets;
    std::string verdict;
  };
  // Drops the first packet, the only one sent to the target, so the target entry has to stay at
  // the front of the list.
  const std::vector<leakcheck::OutPacket> others(packets.begin() + 1, packets.end());
  // A target packet gives the same verdict whether or not the capture is complete. Without one, an
  // incomplete or empty capture is inconclusive, with or without targets.
  const std::vector<Case> cases = {
      {IPs({"203.0.113.7"}), true, packets, "direct_target_observed"},
      {IPs({"203.0.113.7"}), false, packets, "direct_target_observed"},
      {IPs({"203.0.113.7"}), true, others, "no_target_packets_observed"},
      {IPs({"203.0.113.7"}), false, others, "inconclusive"},
      {{}, true, others, "passive_only"},
      {{}, false, others, "inconclusive"},
      {IPs({"203.0.113.7"}), true, {}, "inconclusive"},
      {{}, true, {}, "inconclusive"},
  };
  for (const auto& c : cases) {
    upgradeLeakAuditReport report;
    report.summarize(c.packets, c.complete, c.targets);
    EXPECT_EQ(report.Verdict, c.verdict) << c.targets.size() << c.complete << c.packets.size();
  }
  upgradeLeakAuditReport report;
  report.summarize(packets, true, IPs({"203.0.113.7", "::ffff:203.0.113.7", "10.0.0.1"}));
  EXPECT_EQ(report.Targets, 2);
  EXPECT_EQ(report.Packets, 6);
  EXPECT_EQ(report.TargetDirect, 1);
  EXPECT_EQ(report.PlainDNS, 2);
  EXPECT_EQ(report.PublicIPv6, 1);
  EXPECT_EQ(report.OtherPublic, 1);
}

TEST(SummarizeTest, ACaptureOfAHundredThousandPacketsIsSummedQuickly) {
  std::vector<leakcheck::OutPacket> packets;
  for (int i = 0; i < 100'000; ++i) {
    // Odd entries go to an IPv4 address, even ones to port 53 over IPv6, and every third carries a
    // query name. None is a target, so each packet passes through both the target lookup and the
    // classifier, the longest path.
    packets.push_back(To(i % 2 ? "8.8.4.4:443" : "[2001:db8::1]:53", i % 3 ? "" : "example.com"));
  }
  upgradeLeakAuditReport report;
  const auto took = base::CpuTimeOf([&] { report.summarize(packets, true, IPs({"203.0.113.7"})); });
  std::printf("summarize of 100,000 packets: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::milliseconds(200));
  EXPECT_EQ(report.Packets, 100'000);
  EXPECT_EQ(report.Verdict, "no_target_packets_observed");
}

TEST(AddStatusTest, OnlyChangesAreKeptUnlessAlways) {
  upgradeLeakAuditReport report;
  const auditStatus on{.Phase = "running", .Protection = "protected", .Version = "v1"};
  const auto t0 = base::TimePoint(std::chrono::seconds(1'800'000'000));
  report.addStatus(on, true, t0);
  // Four unchanged samples add nothing; the forced one after them is kept although it is equal,
  // which makes two entries.
  for (int i = 1; i < 5; ++i) report.addStatus(on, false, t0 + std::chrono::seconds(i));
  report.addStatus(on, true, t0 + std::chrono::seconds(5));
  EXPECT_EQ(report.Status.size(), 2u);
  // Each state differs from the one before it in a single field: phase, then protection, then
  // version. This shows that all three take part in the comparison. The repeat a second later is
  // dropped, so the total is 2 + 3 = 5.
  for (auditStatus changed : {auditStatus{.Phase = "stopping", .Protection = "protected", .Version = "v1"},
                              auditStatus{.Phase = "stopping", .Protection = "off", .Version = "v1"},
                              auditStatus{.Phase = "stopping", .Protection = "off", .Version = "v2"}}) {
    report.addStatus(changed, false, t0 + std::chrono::seconds(6));
    report.addStatus(changed, false, t0 + std::chrono::seconds(7));
  }
  EXPECT_EQ(report.Status.size(), 5u);
}

TEST(ApplyProbeVerdictTest, EveryBranch) {
  struct Case {
    std::string name;
    std::string verdict;  // the capture's
    bool covered;
    std::int64_t packets;
    std::optional<auditProbeEvidence> probe;
    std::string want;
  };
  // The baseline: with coverage and packets it gives "expected_exit_with_interruptions". Most rows
  // below change one thing in it.
  const auditProbeEvidence interrupted{.Before = "expected", .During = {.Expected = 40, .Unreachable = 3},
                                       .After = "expected"};
  // Works on a copy, so no row can alter the baseline for the others.
  auto with = [&](auto change) {
    auditProbeEvidence probe = interrupted;
    change(probe);
    return std::optional(probe);
  };
  // "unexpected after" also lacks coverage and packets, to show that an unexpected address
  // outranks both. "blocked" keeps the baseline's 3 unreachable probes and clears only the
  // expected ones, while "no answers during" clears all four counters and so ends inconclusive.
  const std::vector<Case> cases = {
      {"no evidence", "no_target_packets_observed", true, 5, std::nullopt, "no_target_packets_observed"},
      {"a target packet stands", "direct_target_observed", true, 5,
       with([](auto& p) { p.During.Unexpected = 1; }), "direct_target_observed"},
      {"unexpected before", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.Before = "unexpected"; }), "unexpected_exit_observed"},
      {"unexpected after", "inconclusive", false, 0,
       with([](auto& p) { p.After = "unexpected"; }), "unexpected_exit_observed"},
      {"unexpected during", "passive_only", true, 5,
       with([](auto& p) { p.During.Unexpected = 1; }), "unexpected_exit_observed"},
      {"interruptions", "no_target_packets_observed", true, 5, interrupted,
       "expected_exit_with_interruptions"},
      {"all expected", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.During.Unreachable = 0; }), "expected_exit_observed"},
      {"blocked", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.During.Expected = 0; }), "blocked_or_unreachable"},
      {"no answers during", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.During = {}; }), "inconclusive"},
      {"after empty", "no_target_packets_observed", true, 5, with([](auto& p) { p.After = ""; }),
       "inconclusive"},
      {"before unreachable", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.Before = "unreachable"; }), "inconclusive"},
      {"an invalid answer during", "no_target_packets_observed", true, 5,
       with([](auto& p) { p.During.InvalidResponse = 1; }), "inconclusive"},
      {"not fully covered", "no_target_packets_observed", false, 5, interrupted, "inconclusive"},
      {"no packets", "no_target_packets_observed", true, 0, interrupted, "inconclusive"},
  };
  for (const auto& c : cases) {
    upgradeLeakAuditReport report;
    report.Verdict = c.verdict;
    report.Packets = c.packets;
    // The times and exit code keep their defaults, because the verdict reads only FullyCovered.
    report.Maintenance = auditMaintenance{.FullyCovered = c.covered};
    report.Probe = c.probe;
    report.applyProbeVerdict();
    EXPECT_EQ(report.Verdict, c.want) << c.name;
  }
}

// Times are written in the process's zone; this test fixes it at UTC+8.
class ReportTextTest : public testing::Test {
 protected:
  // The sign in a POSIX TZ value is reversed: "CST-8" lies eight hours east of UTC. tzset makes
  // the C library take up the new value.
  void SetUp() override {
    // Copied into a string at once, since the setenv that follows may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  // Puts the process back as it was, so tests that run later do not inherit the zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set at all, which is different from set to an empty text: the first is
  // undone with unsetenv.
  std::optional<std::string> saved_;
};

TEST_F(ReportTextTest, TheLinesOfADirectCapture) {
  // 1,800,000,000 seconds is 08:00:00 UTC on 2027-01-15, so 16:00:00 in the fixed zone. The extra
  // 250 ms must not appear in the text, which shows whole seconds.
  const auto at = [](int seconds) {
    return base::TimePoint(std::chrono::seconds(1'800'000'000 + seconds)) + std::chrono::milliseconds(250);
  };
  upgradeLeakAuditReport report;
  report.Operation = "upgrade";
  report.Interface = "en0";
  report.Started = at(0);
  report.Finished = at(120);
  report.StopReason = "time_limit";
  report.Complete = true;
  // Counts and verdict are set by hand, not by summarize, so they need not add up; distinct
  // numbers would reveal swapped columns.
  report.Packets = 9;
  report.TargetDirect = 1;
  report.PlainDNS = 2;
  report.PublicIPv6 = 3;
  report.OtherPublic = 0;
  report.Verdict = "direct_target_observed";
  report.addStatus({.Phase = "committed", .Protection = "protected", .Version = "v1.2.3"}, true, at(0));
  // Phase and version are empty, as when the Guardian did not answer, so the expected line below
  // ends in two spaces after "unavailable".
  report.addStatus({.Phase = "", .Protection = "unavailable", .Version = ""}, true, at(120));
  EXPECT_EQ(ReportText(report),
            "trelm leak-audit · upgrade · en0\n"
            "  Window       2027-01-15T16:00:00+08:00 – 2027-01-15T16:02:00+08:00 (time_limit)\n"
            "  Capture      complete: true · outbound IP packets: 9\n"
            "  Observed     target: 1 · plain DNS: 2 · public IPv6: 3 · other public: 0\n"
            "  trelm state     2027-01-15T16:00:00+08:00   protected committed v1.2.3\n"
            "  trelm state     2027-01-15T16:02:00+08:00   unavailable  \n"
            "  Finding      direct_target_observed\n"
            "  Scope        One interface and one time window. Other public traffic is unclassified. "
            "Receiver logs establish the public source IP.\n");
}

}  // namespace
}  // namespace trelm::leakaudit
