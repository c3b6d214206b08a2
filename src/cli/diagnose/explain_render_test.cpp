/*
 * Checks the `trelm explain` output at two levels: the line builders alone, then whole text and
 * JSON outputs through explainOutput. Small builders supply a machine view, a Core reply and a
 * review, and tests change single fields of a fresh copy to reach other branches. Most
 * expectations are exact strings, so a change in wording, spacing or key order in the renderers
 * has to be repeated here. The labels for decision sources come from explainwords, so the full
 * outputs depend on its wording as well.
 */
#include "cli/diagnose/explain_render.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

// Source and Rule are fixed whatever path the outcome is attached to. The text renderer takes only
// counts and kinds from an outcome, but the JSON shows all fields, which is why udp.run there
// names a user rule beside the source "default".
stats::RuleOutcome outcome(std::int64_t attempts, std::int64_t failures,
                           std::map<std::string, std::int64_t, std::less<>> kinds = {}) {
  return stats::RuleOutcome{.Source = "user_proxy", .Rule = "example.com", .Attempts = attempts,
                            .Failures = failures, .FailureKinds = std::move(kinds)};
}

// Only EntersTrelm varies; the conclusion stays the same even for False. The label "路由" puts
// double-width padding into the full outputs as well.
pathview::View machine(tristate::Tristate enters = tristate::Tristate::True) {
  return pathview::View{.Conclusion = "goes through trelm's tunnel",
                        .Kind = "fake_ip",
                        .Lines = {{"Resolves", "198.18.0.5 (a fake address)"}, {"路由", "utun7 (trelm's TUN)"}},
                        .EntersTrelm = enters};
}

// The two paths are built to take opposite branches: TCP has a named user rule with history but no
// run, while UDP has no rule, a kill-switch block and a run but no history. UDPTransportHealth
// keeps its empty default.
coreapi::ExplainResponse response() {
  coreapi::ExplainResponse r;
  r.Target = "example.com";
  r.Domain = "example.com";
  r.TCP = {.Effective = "proxy", .Decision = "proxy", .Source = "user_proxy", .Rule = "example.com",
           .History = outcome(6, 6, {{"timeout", 3}, {"refused", 3}})};
  r.UDP = {.Effective = "block", .Decision = "proxy", .Source = "default", .BlockedBy = "killswitch",
           .Run = outcome(3, 3, {{"dns", 2}, {"reset", 1}})};
  r.TunnelHealth = "unhealthy";
  r.HistoryWindowSeconds = 129600;
  r.HistoryVersions = {"1.2.0", "1.3.0"};
  return r;
}

// Both findings name the same rule once trimmed and lowercased and differ in Kind, so a lookup
// that ignored the kind would return two.
rulereview::Report review() {
  rulereview::Report report;
  report.Findings = {
      {.Kind = "proxy", .Rule = " Example.COM ", .Class = rulereview::Class::ShadowedByUserRule,
       .Summary = "already covered by a broader proxy rule", .CoveredBy = "*.example.com"},
      {.Kind = "direct", .Rule = "example.com", .Class = rulereview::Class::RiskyDirect, .Summary = "risky"},
  };
  return report;
}

// Covers widths below, at and above ten columns. "五个宽字符" is five characters but ten columns, so it
// gets the single blank just as "TenColumns" does.
TEST(ExplainWordsTest, PadLabelCountsWideCharactersTwice) {
  const struct {
    const char* label;
    const char* padded;
  } cases[] = {
      {"Verdict", "Verdict   "},     {"", "          "},
      {"路由", "路由      "},         {"五个宽字符", "五个宽字符 "},
      {"TenColumns", "TenColumns "}, {"Eleven cols", "Eleven cols "},
  };
  for (const auto& c : cases) EXPECT_EQ(padLabel(c.label), c.padded) << c.label;
}

TEST(ExplainWordsTest, CountLinesKindsAndBlame) {
  EXPECT_EQ(explainCountLine("  This run ", std::nullopt), "");
  // An outcome without attempts prints the same as no outcome at all.
  EXPECT_EQ(explainCountLine("  This run ", outcome(0, 0)), "");
  EXPECT_EQ(explainCountLine("  Total    ", outcome(12, 0)), "  Total    12 decisions, no failures\n");
  EXPECT_EQ(explainCountLine("  Total    ", outcome(3, 1)), "  Total    3 decisions / 1 failures (33.3%)\n");
  // Equal counts fall back to the order of the raw kinds, "refused" before "timeout".
  EXPECT_EQ(explainFailureKinds({{"timeout", 3}, {"refused", 3}}), "[peer refused×3 peer did not answer×3]");
  // The higher count comes first although "weird" was given first, and a kind without a label
  // prints as itself.
  EXPECT_EQ(explainFailureKinds({{"weird", 1}, {"dns_nxdomain", 4}}), "[no such host×4 weird×1]");
  EXPECT_EQ(explainFailureKinds({}), "");

  // Neither of two equal kinds holds more than half.
  EXPECT_EQ(explainFailureVerdict(std::nullopt, outcome(6, 6, {{"timeout", 3}, {"refused", 3}})), "");
  // Two of three is more than half, and with no totals the verdict is credited to this run.
  EXPECT_EQ(explainFailureVerdict(outcome(3, 3, {{"dns", 2}, {"reset", 1}}), std::nullopt),
            "  Blame    by this run: most failures are \"resolver unreachable\" — that also points at "
            "this machine: trelm cannot dial its upstream DNS. Run sudo trelm doctor and look at the "
            "direct_egress and dns lines\n");
  // Totals without kinds leave the verdict to this run.
  EXPECT_EQ(explainFailureVerdict(outcome(2, 2, {{"mystery", 2}}), outcome(9, 9)),
            "  Blame    by this run: trelm cannot tell what these failures are — the classification "
            "above carries nothing actionable. Look at trelm logs\n");
  // Both outcomes have a dominant kind here, so the result shows that totals are preferred over
  // this run.
  EXPECT_EQ(explainFailureVerdict(outcome(2, 2, {{"dns", 2}}), outcome(9, 9, {{"refused", 9}})),
            "  Blame    by the totals: most failures are \"the peer refused\" — nothing is listening "
            "on that port. Changing trelm's rules will not help\n");
}

TEST(ExplainWordsTest, HistoryNote) {
  coreapi::ExplainResponse r;
  // A default response has no history window, which suppresses the note.
  EXPECT_EQ(explainHistoryNote(r), "");
  r.HistoryWindowSeconds = 129600;
  r.HistoryVersions = {"1.2.0"};
  // 129600 / 86400 is 1.5, and a single version is not worth naming.
  EXPECT_EQ(explainHistoryNote(r), "Totals    cover 1.5 days of cumulative Core uptime\n");
  r.HistoryVersions = {"1.2.0", "1.3.0"};
  // The overflow remark comes after the version list, so setting both also fixes their order.
  r.HistoryOverflowed = true;
  EXPECT_EQ(explainHistoryNote(r),
            "Totals    cover 1.5 days of cumulative Core uptime, spanning 2 versions (1.2.0、1.3.0); "
            "the tracking table overflowed — no entry does not mean no match\n");
}

TEST(ExplainWordsTest, FindingsMatchTheDecidingUserRuleOnly) {
  // An "_ip" source finds the proxy finding, and letter case and the blanks around the stored rule
  // do not matter.
  EXPECT_EQ(explainRuleFindings(review(), "user_proxy_ip", "EXAMPLE.com").size(), 1u);
  // The same rule under a direct source selects the other finding.
  EXPECT_EQ(explainRuleFindings(review(), "user_direct", "example.com").at(0).Summary, "risky");
  // This source is no user rule, so a matching rule text alone is not enough.
  EXPECT_TRUE(explainRuleFindings(review(), "china_domain", "example.com").empty());
  // Blanks trim to an empty rule, which matches nothing.
  EXPECT_TRUE(explainRuleFindings(review(), "user_proxy", "  ").empty());
  EXPECT_TRUE(explainRuleFindings(std::nullopt, "user_proxy", "example.com").empty());
}

TEST(ExplainOutputTest, TextByteForByte) {
  // TCP has no "Blame" line because its two kinds tie at three of six. UDP has no rule, so it gets
  // the "Note" line and no "Review" line. The empty UDP transport health still prints at the end,
  // as unknown.
  EXPECT_EQ(explainOutput(machine(), false, response(), std::nullopt, review()),
            "Verdict   goes through trelm's tunnel\n"
            "Resolves  198.18.0.5 (a fake address)\n"
            "路由      utun7 (trelm's TUN)\n"
            "\n"
            "Target    example.com\n"
            "\n"
            "TCP       PROXY\n"
            "  Because  your proxy rule: example.com\n"
            "  This run 0 decisions — trelm has not seen a connection take this rule since it "
            "started. If something is clearly connecting to it, those connections probably never "
            "entered trelm (a socket bound to the physical NIC, or a destination sitting in a bypass "
            "route)\n"
            "  Total    6 decisions / 6 failures (100.0%)  [peer refused×3 peer did not answer×3]\n"
            "  Review   already covered by a broader proxy rule ← *.example.com\n"
            "\n"
            "UDP       BLOCK (routing says proxy, but the tunnel is unhealthy → the kill-switch "
            "blocked it)\n"
            "  Because  matched no list (default)\n"
            "  This run 3 decisions / 3 failures (100.0%)  [resolver unreachable×2 connection reset×1]\n"
            "  Note     these two numbers cover all traffic taking the \"matched no list (default)\" "
            "path, not this target (there is no specific rule to name at this level)\n"
            "  Blame    by this run: most failures are \"resolver unreachable\" — that also points at "
            "this machine: trelm cannot dial its upstream DNS. Run sudo trelm doctor and look at the "
            "direct_egress and dns lines\n"
            "\n"
            "Totals    cover 1.5 days of cumulative Core uptime, spanning 2 versions (1.2.0、1.3.0)\n"
            "\n"
            "Tunnel    unhealthy  ·  dedicated UDP transport unknown (no health probe; the "
            "kill-switch treats it as unhealthy)\n");
}

TEST(ExplainOutputTest, TextVariants) {
  coreapi::ExplainResponse r = response();
  // A domain that differs from the target makes the extra line appear, and FakeIPResolved selects
  // its fake IP wording.
  r.Domain = "cdn.example.com";
  r.FakeIPResolved = true;
  r.RouterMissing = true;
  // The note about packets that never enter trelm comes before the target, and the missing router
  // ends the output ahead of the path blocks.
  EXPECT_EQ(explainOutput(machine(tristate::Tristate::False), false, r, std::nullopt, std::nullopt),
            "Verdict   goes through trelm's tunnel\n"
            "Resolves  198.18.0.5 (a fake address)\n"
            "路由      utun7 (trelm's TUN)\n"
            "\n"
            "Note      packets to this target never enter trelm (see \"Route\" above), so the two "
            "lines below say\n"
            "          what trelm *would* decide if they did — not what actually happens.\n"
            "\n"
            "Target    example.com\n"
            "          fake IP maps back to cdn.example.com\n"
            "\n"
            "There is no routing table to ask yet — trelm is making no routing decisions right now.\n");

  // Starts again from the fixture, since the fields set above would end the output early.
  r = response();
  // The two health values take different branches: "unknown" removes the UDP transport part, while
  // the empty tunnel health is spelled out as unknown.
  r.UDPTransportHealth = "unknown";
  r.TunnelHealth = "";
  r.UDP.Egress = "office";
  const std::string text = explainOutput(machine(), false, r, std::nullopt, std::nullopt);
  EXPECT_NE(text.find("  Egress   office\n"), std::string::npos);
  // Checking the end of the text proves that nothing about the UDP transport follows the tunnel
  // health.
  EXPECT_TRUE(text.ends_with(
      "\nTunnel    unknown (no health probe; the kill-switch treats it as unhealthy)\n"));
  EXPECT_EQ(text.find("Review"), std::string::npos);

  // The text form gives a fixed explanation and does not print the error's message; the JSON form
  // carries it in "core_unavailable".
  EXPECT_EQ(explainOutput(machine(), false, {}, base::Error("dial unix /var/run/trelm/core.sock: connection refused"),
                          std::nullopt),
            "Verdict   goes through trelm's tunnel\n"
            "Resolves  198.18.0.5 (a fake address)\n"
            "路由      utun7 (trelm's TUN)\n"
            "\n"
            "trelm is not running (its control socket is unreachable), so the above is what things "
            "look like without trelm. To see trelm's verdict, first sudo trelm up。\n");
}

// An address rule is named by its prefix; its counts are the rule set's and say so.
TEST(ExplainOutputTest, AnAddressRuleIsNamedAndItsCountsAreTheSets) {
  coreapi::ExplainResponse r = response();
  r.Target = "203.0.113.80";
  // An empty domain keeps the extra line under the target away.
  r.Domain.clear();
  // Assigning the whole path also clears the history, leaving this run as the only count.
  r.TCP = {.Effective = "direct", .Decision = "direct", .Source = "user_direct_ip", .Rule = "203.0.113.80/32",
           .Run = outcome(2, 0, {})};
  const std::string text = explainOutput(machine(), false, r, std::nullopt, std::nullopt);
  EXPECT_NE(text.find("\n  Because  your direct rule: 203.0.113.80/32\n"), std::string::npos) << text;
  // The note quotes the source label without the prefix, because the counts belong to the whole
  // set.
  EXPECT_NE(text.find("  Note     these two numbers cover all traffic taking the \"your direct rule\" path"),
            std::string::npos)
      << text;
  // With the run gone too, TCP has no counts at all. An address rule must not claim zero decisions
  // then, and UDP has no rule, so the sentence may not appear anywhere.
  r.TCP.Run.reset();
  EXPECT_EQ(explainOutput(machine(), false, r, std::nullopt, std::nullopt).find("This run 0 decisions"),
            std::string::npos);
}

TEST(ExplainOutputTest, JSONWithoutTheCore) {
  // A review is passed, yet no findings appear: the default response names neither a source nor a
  // rule. None of the reply's fields are printed either.
  EXPECT_EQ(explainOutput(machine(tristate::Tristate::False), true, {},
                          base::Error("dial unix /var/run/trelm/core.sock: connect: no such file or directory"),
                          review()),
            R"json({
  "core_unavailable": "dial unix /var/run/trelm/core.sock: connect: no such file or directory",
  "machine": {
    "conclusion": "goes through trelm's tunnel",
    "kind": "fake_ip",
    "lines": [
      {
        "label": "Resolves",
        "text": "198.18.0.5 (a fake address)"
      },
      {
        "label": "路由",
        "text": "utun7 (trelm's TUN)"
      }
    ],
    "enters_trelm": "false"
  }
}
)json");
}

TEST(ExplainOutputTest, JSONKeysInLexicalOrderBesideTheMachineAndFindings) {
  coreapi::ExplainResponse r = response();
  r.Target = "a<b>&c";
  // "machine" and "tcp_rule_findings" are added after the reply but land in their sorted places,
  // while the members inside them keep their written order. The finding's rule is printed as
  // stored, blanks included. UDP was decided by "default", so "udp_rule_findings" is absent.
  EXPECT_EQ(explainOutput(machine(), true, r, std::nullopt, review()), R"json({
  "domain": "example.com",
  "fake_ip_resolved": false,
  "history_overflowed": false,
  "history_versions": [
    "1.2.0",
    "1.3.0"
  ],
  "history_window_seconds": 129600,
  "machine": {
    "conclusion": "goes through trelm's tunnel",
    "kind": "fake_ip",
    "lines": [
      {
        "label": "Resolves",
        "text": "198.18.0.5 (a fake address)"
      },
      {
        "label": "路由",
        "text": "utun7 (trelm's TUN)"
      }
    ],
    "enters_trelm": "true"
  },
  "router_missing": false,
  "target": "a\u003cb\u003e\u0026c",
  "tcp": {
    "decision": "proxy",
    "effective": "proxy",
    "history": {
      "attempts": 6,
      "failure_kinds": {
        "refused": 3,
        "timeout": 3
      },
      "failures": 6,
      "rule": "example.com",
      "source": "user_proxy"
    },
    "rule": "example.com",
    "source": "user_proxy"
  },
  "tcp_rule_findings": [
    {
      "kind": "proxy",
      "rule": " Example.COM ",
      "class": "shadowed_by_user_rule",
      "summary": "already covered by a broader proxy rule",
      "covered_by": "*.example.com"
    }
  ],
  "tunnel_health": "unhealthy",
  "udp": {
    "blocked_by": "killswitch",
    "decision": "proxy",
    "effective": "block",
    "run": {
      "attempts": 3,
      "failure_kinds": {
        "dns": 2,
        "reset": 1
      },
      "failures": 3,
      "rule": "example.com",
      "source": "user_proxy"
    },
    "source": "default"
  },
  "udp_transport_health": ""
}
)json");
}

}  // namespace
}  // namespace trelm::cli
