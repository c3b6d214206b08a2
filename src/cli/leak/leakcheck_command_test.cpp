/*
 * Checks the parts of the interactive leak check that need neither a browser nor a network: the
 * root refusal, the probe announcement, the flag contradiction, the page URL, and the text and
 * JSON forms of a report. User-facing texts are compared word for word, so changing the wording
 * means changing it here too. Reports are made either directly with NewReport, to control each
 * finding, or through Judge, to see which endpoints it discloses. Outside texts containing control
 * characters or markup are fed in to show how each output form escapes them.
 */
#include "cli/leak/leakcheck_command.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "leakcheck/judge.h"

namespace trelm::cli {
namespace {

using leakcheck::Finding;
using leakcheck::Section;
using leakcheck::Verdict;

TEST(Leakcheck, RefusesRootOnly) {
  // Uid 0 is passed in, so the test gives the same result whichever user runs it.
  auto refused = guardLeakCheckPrivileges(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "trelm leakcheck must not be run under sudo. None of the local facts it needs need root at all, and "
            "opening a browser-facing local port as root would turn this check itself into a risk.\nRun it again "
            "without sudo: trelm leakcheck");
  // base::As gives a null pointer when the error is of another kind; the assertion stops the test
  // before the next line dereferences it.
  ASSERT_NE(base::As<ExitCode>(refused.error()), nullptr);
  EXPECT_EQ(base::As<ExitCode>(refused.error())->code, 1);
  EXPECT_TRUE(guardLeakCheckPrivileges(501));
}

TEST(Leakcheck, AnnouncesWhatItWillProbe) {
  // Its presence is all that counts: the announcement looks at which dials are set and calls none
  // of them. A call would just return the error.
  auto dial = [](const base::Context&, std::string_view, std::string_view)
      -> base::Result<std::unique_ptr<hostnet::Conn>> { return base::Fail(base::Error("unused")); };
  // The addresses are spelled out instead of read from ReachTargets(), so adding or changing a
  // target fails here until the disclosure has been looked at.
  const std::vector<std::string> targets{"  · https://api.anthropic.com/v1/messages", "  · https://claude.ai/favicon.ico",
                                         "  · https://api.openai.com/v1/models",
                                         "  · https://generativelanguage.googleapis.com/v1beta/models"};
  // The target list is the same in both modes; the first line and the time limit are what differ.
  auto with = [&](std::string first, std::string last) {
    std::vector<std::string> lines{std::move(first)};
    lines.insert(lines.end(), targets.begin(), targets.end());
    lines.push_back(std::move(last));
    return lines;
  };
  EXPECT_EQ(reachAnnouncement({.CurrentDial = dial}),
            with("trelm is about to probe these addresses from this machine (over your current network path, without "
                 "bypassing the tunnel):",
                 "  This step takes about 37 seconds at most; pass --no-reach if you do not want trelm contacting "
                 "them."));
  // The second path adds 32 seconds to the limit, from 37 to 69, and the text must now say that
  // the sites see the real IP address.
  EXPECT_EQ(reachAnnouncement({.CurrentDial = dial, .BypassDial = dial}),
            with("trelm is about to probe these addresses from this machine twice: over your current network path, "
                 "and again directly from your physical network interface, bypassing any tunnel. The direct probes "
                 "show these sites your real IP address:",
                 "  This step takes about 69 seconds at most; pass --no-reach if you do not want trelm contacting "
                 "them."));
  // With --no-reach nothing is contacted, so nothing is announced, not even a heading.
  EXPECT_TRUE(reachAnnouncement(reachDepsFor(true)).empty());
  EXPECT_FALSE(reachDepsFor(true).WillProbe());
  // The default has the current path alone; the bypass is added by withDirectComparison and is
  // absent until the user asks for it.
  EXPECT_TRUE(reachDepsFor(false).CurrentDial);
  EXPECT_FALSE(reachDepsFor(false).BypassDial);
}

TEST(Leakcheck, CompareDirectContradictsNoReach) {
  // The contradiction is found before WithBypass is called, so this test touches no network
  // interface.
  auto got = withDirectComparison(base::Context::Background(), reachDepsFor(true));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "--compare-direct and --no-reach contradict each other: one adds probes, the other turns them all off");
}

TEST(Leakcheck, PageURLCarriesTheAskedLanguage) {
  // No language leaves the URL untouched, so no empty "lang" parameter appears.
  EXPECT_EQ(leakcheckPageURL("http://127.0.0.1:5/?t=x", ""), "http://127.0.0.1:5/?t=x");
  EXPECT_EQ(leakcheckPageURL("http://127.0.0.1:5/?t=x", "zh-Hans"), "http://127.0.0.1:5/?t=x&lang=zh-Hans");
  // Query escaping turns the space into "+" and "&" into "%26"; unescaped, "&c" would be read as a
  // further parameter.
  EXPECT_EQ(leakcheckPageURL("http://127.0.0.1:5/?t=x", "a b&c"), "http://127.0.0.1:5/?t=x&lang=a+b%26c");
}

// Evidence defaults to none, which lets the rendering test cover findings with and without
// evidence lines.
Finding finding(std::string id, std::string title, Section section, Verdict verdict, std::string summary,
                std::vector<std::string> evidence = {}) {
  return Finding{.ID = std::move(id), .Title = std::move(title), .Section = section, .Verdict = verdict,
                 .Summary = std::move(summary), .Evidence = std::move(evidence)};
}

TEST(Leakcheck, RendersTheReport) {
  // The findings are deliberately not grouped: a path finding, an identity one, then another path
  // one. Each section and four of the verdicts occur, and the reach finding is unchecked as well,
  // to test how the totals are counted.
  leakcheck::Report report = leakcheck::NewReport(
      {}, {.EchoV4 = "https://v4", .EchoV6 = "https://v6", .STUN = "stun:s:3478", .Trace = "https://t"},
      {finding("traffic_carrier", "Who carries your traffic", Section::SectionPath, Verdict::OK, "utun7 carries it",
               {"default route: utun7"}),
       finding("timezone", "Clock vs exit location", Section::SectionIdentity, Verdict::Bad, "mismatch \x1b[2J"),
       finding("dns_path", "DNS path", Section::SectionPath, Verdict::NotChecked, "not checked"),
       finding("surface", "What sites can read", Section::SectionSurface, Verdict::Info, "screen 1x1"),
       finding("reach_claude", "claude.ai", Section::SectionReach, Verdict::NotChecked, "not probed")},
      {"browser report: arrived"});
  // Findings keep their given order and a section's heading is printed once: DNS path belongs to
  // the path section but follows the timezone finding without a second heading. In the totals, two
  // findings are not checked, yet the first line counts one, because the reach finding goes to the
  // AI services line as undetermined. The one bad verdict is an identity matter, so it is a trait
  // and leaves the leak count at 0.
  const std::vector<std::string> want{
      "",
      "Contacted by the browser half: https://v4 , https://v6 , stun:s:3478 , https://t",
      "",
      "WHERE YOUR TRAFFIC GOES",
      "  What trelm, or whichever tunnel is carrying this machine, is answerable for.",
      "",
      "[ok] Who carries your traffic",
      "    utun7 carries it",
      "      · default route: utun7",
      "",
      "CAN YOU BE SINGLED OUT",
      "  Mostly not trelm's to fix — browser and system traits that can identify",
      "  you even when nothing leaks.",
      "",
      "[bad] Clock vs exit location",
      "    mismatch \\x1b[2J",
      "",
      "[not checked] DNS path",
      "    not checked",
      "",
      "WHAT SITES CAN READ",
      "  Neither good nor bad, and nothing here is a verdict. Listed so you can",
      "  see what every site gets without asking.",
      "",
      "[info] What sites can read",
      "    screen 1x1",
      "",
      "CAN THIS PATH REACH THE AI SERVICES",
      "  Not a security question. trelm contacted each of these from this machine to",
      "  see whether this path gets through — \"could not reach\" is not a leak.",
      "",
      "[not checked] claude.ai",
      "    not probed",
      "",
      "Observed:",
      "  · browser report: arrived",
      "",
      "0 leak(s) in the traffic path, 1 identifying trait(s), 1 not checked.",
      "AI services: 0 reachable, 0 refused, 0 unreachable, 0 challenged, 1 undetermined.",
      "Nothing was stored: trelm keeps no history of this check.",
  };
  EXPECT_EQ(renderLeakCheckReport(report), want);
}

// A check whose page never ran contacted nothing, and the report says so.
TEST(Leakcheck, ATimedOutCheckListsNothingAsContacted) {
  // An empty browser report is what a page that never ran amounts to, and Judge then discloses no
  // endpoints.
  const leakcheck::Report report = leakcheck::Judge({}, leakcheck::BrowserReport{}, leakcheck::LocalFacts{});
  EXPECT_EQ(report.Endpoints, leakcheck::EndpointDisclosure{});
  const auto lines = renderLeakCheckReport(report);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[1], "Contacted by the browser half: nothing — the page's check never ran.");
  // A single exit address is enough evidence that the page ran, and the full endpoint list is
  // disclosed again.
  const leakcheck::Report ran =
      leakcheck::Judge({}, leakcheck::BrowserReport{.ExitV4 = "198.51.100.9"}, leakcheck::LocalFacts{});
  EXPECT_EQ(ran.Endpoints, leakcheck::Endpoints());
}

// What --json prints: one line a browser could never run as markup, whatever came from outside.
TEST(Leakcheck, TheJSONIsOneLineWithMarkupEscaped) {
  // The summary mixes quotes, markup and a line break, while the evidence and the observation hold
  // "&" and "<", so all three kinds of text are covered.
  const leakcheck::Report report = leakcheck::NewReport(
      {}, {.EchoV4 = "https://v4", .EchoV6 = "https://v6", .STUN = "stun:s:3478", .Trace = "https://t"},
      {finding("timezone", "Clock vs exit location", Section::SectionIdentity, Verdict::Bad,
               "the trace said \"<script>x</script>\"\nand more", {"loc=A&B"})},
      {"user agent: <b>"});
  const std::string line = leakcheck::ReportJSON(report);
  // Covers both the line break inside the summary and a trailing one; leakcheckAction adds the
  // final newline itself.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find_first_of("<>&"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(the trace said \"\u003cscript\u003ex\u003c/script\u003e\"\nand more)"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("loc=A\u0026B")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("user agent: \u003cb\u003e")"), std::string::npos) << line;
}

}  // namespace
}  // namespace trelm::cli
