/*
 * Checks how a Guardian status and an optional DNS text become the full menu rows, the compact
 * list, the maintenance row and the switch's subtitles. Two helpers build the statuses, one fixed
 * time stands for now, and whole rows are compared, so label, value, mark and order all count. The
 * fixture holds the language at English because row values come out already worded for display.
 * The last test lays a Chinese scope over it to check the translated labels and a translated
 * value.
 */
#include "core/state/status_rows.h"

#include <gtest/gtest.h>

#include "core/state/language_scope.h"

namespace trelm::menu {
namespace {

using enum MenuRowMark;

// The expiry times in the maintenance cases are offsets from this instant. The parse result is
// dereferenced during static initialization, so the literal has to stay a valid RFC 3339 time.
const base::TimePoint kNow = base::ParseRFC3339("2026-12-28T02:00:00Z")->time;

// Sets neither a capability nor a hold, so no maintenance row gets in front of the rows that the
// core's facts produce.
GuardianStatus withCore(CoreRuntime core) {
  return GuardianStatus{.desired = "on",
                        .phase = "idle",
                        .protectionState = "protected",
                        .core = std::move(core)};
}

// With capability false the hold is still filled in; that case shows that a hold alone, without
// "maintenance_hold" among the capabilities, gives no row.
GuardianStatus withHold(std::optional<std::string> reason, std::string expires,
                        bool capability = true) {
  GuardianStatus s{.desired = "off", .phase = "idle", .protectionState = "off"};
  if (capability) s.capabilities = std::vector<std::string>{"maintenance_hold"};
  s.maintenanceHold = MaintenanceHold{std::move(reason), std::move(expires)};
  return s;
}

class StatusRowsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture object, so English is in force before its body runs. A scope
  // opened inside a test ends before this one does.
  LanguageScope english_{MenuLanguage::english};
};

// Each case feeds one status through menuRows and then the same set through compactMenuRows. The
// compact list joins Route and Latency into Via and drops the other rows marked ok. In the healthy
// case "tokyo" and "42 ms" become "tokyo · 42 ms", while DNS, Direct lookups and UDP Relay, all
// ok, disappear.
TEST_F(StatusRowsTest, FullAndCompactRows) {
  // Every fact here would show up in a row if the core were reachable. The case expects the same
  // rows as no status at all, so leftover values such as 42 ms or Safari must not get through.
  const CoreRuntime unreachableWithFacts{.reachable = false,
                                         .tunnelHealthy = true,
                                         .latencyMS = 42,
                                         .server = "tokyo",
                                         .bypassingApps = {"Safari"},
                                         .settlingConnections = 3};
  struct Case {
    std::string name;
    std::optional<GuardianStatus> status;
    std::optional<std::string> dns;
    std::vector<MenuRow> full;
    // Counts bad rows only: the "Outside trelm" row is a warning and leaves the count at 0, while
    // "Tunnel not responding" makes it 1.
    std::int64_t anomalies;
    std::vector<MenuRow> compact;
  };
  // These four rows are present even when nothing is known. They are marked unknown rather than
  // bad, so missing facts do not count as anomalies.
  const std::vector<MenuRow> noFacts = {{"Route", "Couldn't check", unknown},
                                        {"Latency", "Couldn't check", unknown},
                                        {"DNS", "Couldn't check", unknown},
                                        {"UDP Relay", "Couldn't check", unknown}};
  // Two unknown halves collapse into a single "Couldn't check" instead of being joined with a dot.
  const std::vector<MenuRow> noFactsCompact = {{"Via", "Couldn't check", unknown},
                                               {"DNS", "Couldn't check", unknown},
                                               {"UDP Relay", "Couldn't check", unknown}};
  // The order of the conditional rows is part of the expectation: Outside trelm and Settling stand
  // between Latency and DNS, and Direct lookups follows DNS. With an empty server the route falls
  // back to the transport, "vless". That case has a healthy tunnel but no latency figure, so
  // Latency stays unknown and Via shows "vless" alone. When the tunnel is down the 42 ms is not
  // shown, and Via takes the bad mark although Route is ok.
  const Case cases[] = {
      {"no status", std::nullopt, std::nullopt, noFacts, 0, noFactsCompact},
      {"unreachable core shows none of its facts", withCore(unreachableWithFacts), std::nullopt,
       noFacts, 0, noFactsCompact},
      {"no dns text but the rest", std::nullopt, "Handled by trelm",
       {{"Route", "Couldn't check", unknown},
        {"Latency", "Couldn't check", unknown},
        {"DNS", "Handled by trelm", ok},
        {"UDP Relay", "Couldn't check", unknown}},
       0,
       {{"Via", "Couldn't check", unknown}, {"UDP Relay", "Couldn't check", unknown}}},
      {"healthy",
       withCore({.reachable = true, .tunnelHealthy = true, .latencyMS = 42, .server = "tokyo",
                 .udpMode = "relay", .dnsUpstream = "1.1.1.1"}),
       "Handled by trelm (Wi-Fi)",
       {{"Route", "tokyo", ok},
        {"Latency", "42 ms", ok},
        {"DNS", "Handled by trelm (Wi-Fi)", ok},
        {"Direct lookups", "1.1.1.1", ok},
        {"UDP Relay", "relay", ok}},
       0,
       {{"Via", "tokyo · 42 ms", ok}}},
      {"transport when the server is empty",
       withCore({.reachable = true, .tunnelHealthy = true, .server = "", .transport = "vless"}),
       "d",
       {{"Route", "vless", ok},
        {"Latency", "Couldn't check", unknown},
        {"DNS", "d", ok},
        {"UDP Relay", "Couldn't check", unknown}},
       0,
       {{"Via", "vless", ok}, {"UDP Relay", "Couldn't check", unknown}}},
      {"tunnel down",
       withCore({.reachable = true, .tunnelHealthy = false, .latencyMS = 42, .server = "tokyo",
                 .udpMode = "relay"}),
       "d",
       {{"Route", "tokyo", ok},
        {"Latency", "Tunnel not responding", bad},
        {"DNS", "d", ok},
        {"UDP Relay", "relay", ok}},
       1,
       {{"Via", "tokyo · Tunnel not responding", bad}}},
      {"two bypassing apps and settling",
       withCore({.reachable = true, .bypassingApps = {"Safari", "Mail"}, .settlingConnections = 2}),
       std::nullopt,
       {{"Route", "Couldn't check", unknown},
        {"Latency", "Couldn't check", unknown},
        {"Outside trelm",
         "Safari, Mail still have an older connection outside trelm — quit and reopen them to "
         "move it in",
         warn},
        {"Settling", "2 older connections are still finishing outside trelm", unknown},
        {"DNS", "Couldn't check", unknown},
        {"UDP Relay", "Couldn't check", unknown}},
       0,
       {{"Via", "Couldn't check", unknown},
        {"Outside trelm",
         "Safari, Mail still have an older connection outside trelm — quit and reopen them to "
         "move it in",
         warn},
        {"Settling", "2 older connections are still finishing outside trelm", unknown},
        {"DNS", "Couldn't check", unknown},
        {"UDP Relay", "Couldn't check", unknown}}},
      {"one bypassing app, one settling, negative is none",
       withCore({.reachable = true, .bypassingApps = {"Safari"}, .settlingConnections = 1}),
       "d",
       {{"Route", "Couldn't check", unknown},
        {"Latency", "Couldn't check", unknown},
        {"Outside trelm",
         "Safari still has an older connection outside trelm — quit and reopen it to move it in",
         warn},
        {"Settling", "1 older connection is still finishing outside trelm", unknown},
        {"DNS", "d", ok},
        {"UDP Relay", "Couldn't check", unknown}},
       0,
       {{"Via", "Couldn't check", unknown},
        {"Outside trelm",
         "Safari still has an older connection outside trelm — quit and reopen it to move it in",
         warn},
        {"Settling", "1 older connection is still finishing outside trelm", unknown},
        {"UDP Relay", "Couldn't check", unknown}}},
  };
  for (const auto& c : cases) {
    const auto set = menuRows(c.status, c.dns, kNow);
    EXPECT_EQ(set.rows, c.full) << c.name;
    EXPECT_EQ(set.anomalyCount, c.anomalies) << c.name;
    EXPECT_EQ(compactMenuRows(set), c.compact) << c.name;
  }
  // A negative count adds no Settling row, which leaves Route, Latency, DNS and UDP Relay.
  EXPECT_EQ(menuRows(withCore({.reachable = true, .settlingConnections = -4}), "d", kNow).rows.size(),
            4u);
  // An empty set must not produce a Via row, so the joining has to cope with Route and Latency
  // both being absent.
  EXPECT_TRUE(compactMenuRows({}).empty());
}

// Ties the two functions together: whenever maintenanceRow yields a row the subtitle is "Paused",
// otherwise it is "Off".
TEST_F(StatusRowsTest, MaintenanceRowAndOffSubtitle) {
  struct Case {
    std::string name;
    GuardianStatus status;
    // None means that no maintenance row is expected.
    std::optional<std::string> value;
  };
  // The remaining time is shown in whole minutes, rounded down but at least 1: 30 s and 61 s both
  // give 1 min, and 120.25 s gives 2. The +08:00 expiry is 02:05 UTC, five minutes ahead. A known
  // reason is worded and followed by its code in brackets, an unknown one stands as it came, and
  // an empty one reads like a missing one. The expiry must lie strictly after now, and a date
  // without a time gives no row.
  const Case cases[] = {
      {"30 s", withHold("upgrade", "2026-12-28T02:00:30Z"),
       "Paused for updating trelm (upgrade) — up to 1 min"},
      {"61 s", withHold("upgrade", "2026-12-28T02:01:01Z"),
       "Paused for updating trelm (upgrade) — up to 1 min"},
      {"120 s with fraction", withHold("legacy_upgrade", "2026-12-28T02:02:00.250Z"),
       "Paused for updating trelm, migrated from an older upgrade record (legacy_upgrade) — up to "
       "2 min"},
      {"other zone", withHold(std::nullopt, "2026-12-28T10:05:00+08:00"),
       "Paused for maintenance — up to 5 min"},
      {"empty reason", withHold("", "2026-12-28T02:05:00Z"), "Paused for maintenance — up to 5 min"},
      {"unknown reason untranslated", withHold("disk_check", "2026-12-28T02:05:00Z"),
       "Paused for disk_check — up to 5 min"},
      {"exactly now", withHold("upgrade", "2026-12-28T02:00:00Z"), std::nullopt},
      {"past", withHold("upgrade", "2026-12-28T01:00:00Z"), std::nullopt},
      {"no capability", withHold("upgrade", "2026-12-28T02:05:00Z", false), std::nullopt},
      {"bare date", withHold("upgrade", "2026-12-28"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto row = maintenanceRow(c.status, kNow);
    // The checks after this block dereference the expected value, so cases without one must leave
    // the loop body here.
    if (!c.value) {
      EXPECT_EQ(row, std::nullopt) << c.name;
      EXPECT_EQ(offSubtitle(c.status, kNow), "Off") << c.name;
      continue;
    }
    // The mark is unknown, so a planned pause does not raise the anomaly count.
    EXPECT_EQ(row, (MenuRow{"Maintenance", *c.value, unknown})) << c.name;
    EXPECT_EQ(offSubtitle(c.status, kNow), "Paused") << c.name;
    // The maintenance row leads the full rows and stays in the compact list.
    const auto set = menuRows(c.status, std::nullopt, kNow);
    EXPECT_EQ(set.rows.front().label, "Maintenance");
    EXPECT_EQ(compactMenuRows(set).front().label, "Maintenance");
  }
  EXPECT_EQ(offSubtitle(std::nullopt, kNow), "Off");
}

// Shows the order of preference: a bad Via row wins because it carries the problem, then a known
// route, then the text of Via. An unknown route with no Via gives no subtitle rather than
// "Couldn't check".
TEST_F(StatusRowsTest, ProtectionSubtitle) {
  const MenuRow badVia{"Via", "tokyo · Tunnel not responding", bad};
  const MenuRow okVia{"Via", "tokyo · 42 ms", ok};
  const MenuRow route{"Route", "tokyo", ok};
  const MenuRow unknownRoute{"Route", "Couldn't check", unknown};
  EXPECT_EQ(protectionSubtitle(badVia, route), badVia.value);
  EXPECT_EQ(protectionSubtitle(okVia, route), "tokyo");
  EXPECT_EQ(protectionSubtitle(okVia, unknownRoute), okVia.value);
  EXPECT_EQ(protectionSubtitle(std::nullopt, route), "tokyo");
  EXPECT_EQ(protectionSubtitle(std::nullopt, unknownRoute), std::nullopt);
  EXPECT_EQ(protectionSubtitle(std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(StatusRowsTest, LabelTexts) {
  EXPECT_EQ(menuRowLabelText("Via"), "Via");
  // A label outside the known set comes back unchanged instead of failing.
  EXPECT_EQ(menuRowLabelText("Something else"), "Something else");
  // Takes over from the fixture's English scope for the rest of the test.
  LanguageScope chinese(MenuLanguage::simplifiedChinese);
  EXPECT_EQ(menuRowLabelText("Via"), "经由");
  EXPECT_EQ(menuRowLabelText("UDP Relay"), "UDP 中继");
  EXPECT_EQ(menuRowLabelText("Route"), "路由");
  EXPECT_EQ(menuRowLabelText("Status"), "Status") << "not a row label";
  // The value is already Chinese when menuRows returns, unlike the label, which stays English
  // until it is drawn.
  EXPECT_EQ(menuRows(std::nullopt, std::nullopt, kNow).rows.front().value, "无法检查");
}

}  // namespace
}  // namespace trelm::menu
