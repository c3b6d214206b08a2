/*
 * Checks how problem reports are rendered for the administrator and how the list, show and delete
 * commands refuse bad input. The render functions are pure text, so the tests compare their whole
 * output with a literal; the commands run against a fake client that records each request, which
 * shows both what was sent and that nothing was. Text from members carries escape sequences in
 * several cases, so the expected output also fixes what the terminal filter leaves behind.
 */
#include "cli/fleet/fleet_reports.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/fleet/fake_fleet.h"
#include "cli/fleet/fleet_terminal_text.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetReportSummary;
using guardianapi::FleetResponse;
using ::testing::HasSubstr;

// An id the commands accept: 32 lowercase hex digits. The same digits in upper case are refused
// below.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

// The filter drops single code points, not whole escape sequences. Without its ESC byte, "[31m" is
// ordinary text and stays visible.
TEST(FleetTerminalText, DropsWhatMovesOrRecoloursTheTerminal) {
  struct Case {
    std::string in;
    bool keep_breaks;
    std::string out;
  };
  // The joiner U+200D stays because it binds two emoji into one, while the invisible U+00AD,
  // U+200B and U+FEFF go. The bytes c2 9b are the UTF-8 form of the control character U+009B. That
  // literal is split because a hex escape would otherwise take the following "2" as another digit.
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", false, "[31mred[0m"},
      {"evil\u202Etxt.exe", false, "eviltxt.exe"},
      {"a\tb\nc", false, "abc"},
      {"a\tb\nc", true, "a\tb\nc"},
      {"\U0001F468\u200D\U0001F469", false, "\U0001F468\u200D\U0001F469"},
      {"soft\u00ADhy\uFEFFphen\u200B", false, "softhyphen"},
      {"c1\xc2\x9b" "2J", false, "c12J"},
      {"bad\xff\xfe utf8", false, "bad utf8"},
      {"日本語", false, "日本語"},
  };
  // Tabs and newlines survive only when keep_breaks is true, which the two "a\tb\nc" cases compare
  // directly.
  for (const Case& c : cases) EXPECT_EQ(fleetTerminalText(c.in, c.keep_breaks), c.out) << c.in;
}

TEST(FleetReportsCall, MalformedIDsAreRefusedBeforeAnythingIsSent) {
  fakes::FakeFleetClient client;
  std::ostringstream out;
  // Each id breaks the form in its own way: upper-case digits, path characters, too short.
  for (const std::string id : {"0123456789ABCDEF0123456789ABCDEF", "../../etc/passwd", "abc"}) {
    auto shown = runFleetReportShow(base::Context::Background(), client, {id}, out);
    ASSERT_FALSE(shown);
    EXPECT_THAT(shown.error().message(), HasSubstr("is not a report id (trelm fleet reports lists them)"));
  }
  // This covers all three ids, since they share one client.
  EXPECT_TRUE(client.requests.empty());
  // No id and two ids are both refused with the usage text; exactly one is needed.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {std::string(kID), std::string(kID)}}) {
    EXPECT_EQ(runFleetReportRm(base::Context::Background(), client, args, out).error().message(),
              "give one report id (trelm fleet reports lists them)");
  }
  client.On("report_get", {base::Fail(fakes::FleetRefusal("fleet_report_unknown"))});
  // Spaces around a pasted id are trimmed before the check, and the next expectation shows that
  // the request carries the trimmed id in Name.
  EXPECT_EQ(runFleetReportShow(base::Context::Background(), client, {" " + std::string(kID) + " "}, out).error().message(),
            "there is no report with that id (it may have been deleted); trelm fleet reports lists them");
  EXPECT_EQ(client.requests.back().Name, kID);
  // A Guardian that does not know the action is reported as a trelm that needs updating, not as a
  // raw refusal code.
  client.On("reports", {base::Fail(fakes::FleetRefusal("fleet_unknown_action"))});
  EXPECT_EQ(runFleetReports(base::Context::Background(), client, {}, out).error().message(),
            "this machine's trelm is too old to show reports from members; update it first: sudo trelm update");
}

TEST(RenderFleetReports, Rows) {
  // The clock is passed in, so ages are exact: 90 seconds back reads "just now" and 3 * 3600
  // seconds back reads "3h ago".
  const base::TimePoint now{std::chrono::seconds(1'800'000'000)};
  const std::int64_t at = 1'800'000'000;
  // One character over the limit: the 80 n's stay and the X becomes the ellipsis.
  const std::string note81 = std::string(80, 'n') + "X";
  // The member literal is split after \x07 because "b" is a hex digit and would be read as part of
  // the escape.
  const std::vector<FleetReportSummary> reports = {
      {.ID = std::string(kID), .Member = "\x1b]0;pwned\x07" "bob", .DeviceName = "Mac", .At = at - 90, .Note = note81,
       .Site = "example.com", .HasRecord = true},
      {.ID = std::string(kID), .Member = "eve", .At = at - 3 * 3600, .Note = "line one\nline two", .Read = true},
  };
  // A read report has blanks where "new" would stand, so the ids stay in one column. Notes in the
  // list lose their line breaks, hence "line oneline two".
  EXPECT_EQ(renderFleetReports(reports, now),
            "Reports from members (newest first):\n"
            "  new  0123456789abcdef0123456789abcdef  ]0;pwnedbob  on Mac  just now  site example.com  with a recording\n"
            "       \"" + std::string(80, 'n') + "…\"\n"
            "       0123456789abcdef0123456789abcdef  eve  3h ago\n"
            "       \"line oneline two\"\n"
            "See one: trelm fleet report show <id>   Delete one: trelm fleet report rm <id>\n");
  EXPECT_EQ(renderFleetReports({}, now),
            "No reports from members yet. trelm collects them while protection is on (trelm up).\n");
}

TEST(RenderFleetReport, WholeReport) {
  // Sent is printed in local time, so the zone is pinned; 1772719620 is 14:07 on 2026-03-05 in
  // UTC.
  const fakes::FixedZone zone("UTC");
  // Only names that went through the tunnel may be suggested as direct rules. So lan.local is left
  // out as direct, bad/dest is listed but not suggested, and cdn.example.com, seen under both
  // Safari and curl, is suggested once.
  const std::string diagnostic = R"({
    "id": "0123456789abcdef0123456789abcdef", "member": "bob\u001b[2J", "device_name": "Mac", "version": "1.4.0",
    "at": 1772719620, "note": "it broke\n\tafter lunch", "site": "app.example.com",
    "explain": {"tcp": {"effective": "tunnel", "rule": "default", "blocked_by": ""}},
    "doctor": {"checks": [{"name": "tunnel", "status": "ok"}, {"name": "dns", "status": "warn", "detail": "slow"}]},
    "record": [
      {"app": "Safari", "path": "tunnel", "dests": ["app.example.com", "cdn.example.com", "bad/dest"], "dests_more": 2,
       "bytes_up": 1024, "bytes_down": 2048, "rules": ["r1", "r2"]},
      {"app": "", "path": "direct", "dests": ["lan.local"]},
      {"app": "curl", "path": "tunnel", "dests": ["cdn.example.com"]}
    ],
    "record_seconds": 30, "record_gap": "record_interrupted", "truncated": 4
  })";
  EXPECT_EQ(renderFleetReport(diagnostic),
            "Report 0123456789abcdef0123456789abcdef\n"
            "  From: bob[2J on Mac (trelm 1.4.0)\n"
            "  Sent: 2026-03-05 14:07\n"
            "  Note:\n"
            "    it broke\n"
            "    \tafter lunch\n"
            "  Site: app.example.com\n"
            "    on their device it goes: tunnel (rule default)\n"
            "  Recording: 30 seconds of which apps connected where\n"
            "    ⚠ part of the recording is missing: recording stopped partway (trelm restarted or stopped "
            "answering); what was recorded is below\n"
            "    Safari  TUNNEL  ↑ 1.0 KB ↓ 2.0 KB  rules r1,r2\n"
            "      app.example.com\n"
            "      cdn.example.com\n"
            "      bad/dest\n"
            "      (and 2 more not listed)\n"
            "    unknown app  DIRECT  ↑ 0 B ↓ 0 B\n"
            "      lan.local\n"
            "    curl  TUNNEL  ↑ 0 B ↓ 0 B\n"
            "      cdn.example.com\n"
            "  (4 rows were left out to keep the report small)\n"
            "  Their trelm doctor (problems only):\n"
            "    warn dns: slow\n"
            "\n"
            "To let everyone in the fleet reach one of these directly (not through the tunnel), run on this machine:\n"
            "  trelm direct add app.example.com  # make it a shared direct rule\n"
            "  trelm direct add cdn.example.com  # make it a shared direct rule\n");
  // Absent fields drop their lines, and a doctor value of the wrong type does not stop the rest of
  // the report from rendering.
  EXPECT_EQ(renderFleetReport(R"({"id":"x","member":"a","record_seconds":120,"doctor":"not json"})"),
            "Report x\n  From: a\n  Recording: 120 seconds of which apps connected where\n"
            "    (no connections recorded)\n  Their trelm doctor: no problems\n");
}

TEST(RenderFleetReportDeleted, StillOnLines) {
  EXPECT_EQ(renderFleetReportDeleted({}), "✓ deleted (here and on every fleet server)\n");
  // Each cause has its own line because each needs a different step from the administrator.
  // Servers with the same cause share a line, as s3 and s4 do.
  EXPECT_EQ(renderFleetReportDeleted(FleetResponse{.StaleServers = {"s2"}, .CoreTooOldServers = {"s3", "s4"},
                                                   .UnreachableServers = {"s1"}}),
            "✓ deleted here.\n"
            "Still on: s1 — trelm removes it there once protection is on and they are reachable.\n"
            "Still on: s2 — that server's trelm is too old to delete it; run trelm update on that server (trelm "
            "then removes it on its own).\n"
            "Still on: s3, s4 — This Mac's trelm needs restarting or updating (sudo trelm update) before it can "
            "reach these servers (trelm then removes it on its own).\n");
}

}  // namespace
}  // namespace trelm::cli
