/*
 * Feeds small hand-made browser reports and local facts to the identity judges and checks what
 * they conclude. The first three tests are tables: each row gives the inputs and the expected
 * verdict, summary and evidence, and a loop builds the report, runs the judge and compares through
 * Said. Summaries are compared word for word, so a change of wording in a judge must be made here
 * too. The last test covers the canvas comparison and the list of readable properties with single
 * reports.
 */
#include <gtest/gtest.h>

#include "leakcheck/test_facts.h"

namespace trelm::leakcheck {
namespace {

using testing::Browser;
using testing::Expect;
using testing::Said;

TEST(LeakcheckLocalAddresses, NamesOnlyTheLiteralAddresses) {
  // The same suffix that JudgeLocalAddresses appends to its candidate line. The two rows that
  // return early do not carry it.
  const std::string via = "  via " + Endpoints().STUN;
  struct Case {
    std::string label;
    BrowserReport browser;
    Expect want;
  };
  const std::vector<Case> cases{
      {"names only",
       BrowserReport{.HostCandidates = {"a.local", "b.local"}},
       {Verdict::OK,
        "Your browser replaced this machine's local addresses with random .local names, so websites cannot read them.",
        {"local candidates: a.local, b.local" + via}}},
      {"literals",
       BrowserReport{.HostCandidates = {"a.local", " 192.168.1.4 ", "fe80::1"}},
       {Verdict::Bad,
        "Any website you open can read this machine's address on your local network: 192.168.1.4, fe80::1. That "
        "address stays the same across sites and across sessions, so it can be used to recognise you.",
        {"local candidates: a.local,  192.168.1.4 , fe80::1" + via}}},
      {"STUN error wins",
       BrowserReport{.HostCandidates = {"10.0.0.2"}, .STUNErr = "blocked"},
       {Verdict::NotChecked,
        "Not checked: the browser's ICE gathering failed (blocked), so it never reported any local addresses.",
        {"ice error: blocked"}}},
      {"none",
       BrowserReport{.ExitV4 = "1.2.3.4"},
       {Verdict::NotChecked,
        "Not checked: the browser reported no local addresses at all, so nothing can be said about whether it hides "
        "them.",
        {}}},
  };
  // The label is printed on failure to tell the rows apart; a failing row does not stop the
  // others.
  for (const auto& c : cases) EXPECT_EQ(Said(detail::JudgeLocalAddresses(c.browser)), c.want) << c.label;
}

TEST(LeakcheckTimezone, ComparesTheZoneRegionWithTheExitCountry) {
  const std::string trace = Endpoints().Trace;
  struct Case {
    std::string label;
    // Rows are filled by position, so the order of these four strings matters: exit country,
    // browser zone, system zone, trace error.
    std::string country, zone, system_zone, trace_err;
    Expect want;
  };
  // " us " and "aq" show that the country is trimmed and put in upper case before the lookup. UTC
  // and Etc/UTC both end as Bad: the first has no slash and is compared whole, the second gives
  // the region Etc, and neither is listed for its country. With an empty country the trace error,
  // if there is one, replaces the general reason.
  const std::vector<Case> cases{
      {"fits",
       " us ",
       "America/New_York",
       "",
       "",
       {Verdict::OK,
        "This browser's clock (America/New_York) is in a time-zone region that fits an exit in US. Only the region was "
        "compared, so a closer mismatch inside it would not show up here.",
        {"browser time zone: America/New_York", "exit country: US  via " + trace,
         "time-zone regions valid for US: America, Pacific"}}},
      {"mismatch",
       "US",
       "Europe/Berlin",
       "",
       "",
       {Verdict::Bad,
        "Your traffic leaves in US, but this browser's clock is set to Europe/Berlin. Any site can read both, and the "
        "combination is unusual enough to single you out even though nothing leaked.",
        {"browser time zone: Europe/Berlin", "exit country: US  via " + trace,
         "time-zone regions valid for US: America, Pacific"}}},
      {"UTC has no region",
       "GB",
       "UTC",
       "",
       "",
       {Verdict::Bad,
        "Your traffic leaves in GB, but this browser's clock is set to UTC. Any site can read both, and the combination "
        "is unusual enough to single you out even though nothing leaked.",
        {"browser time zone: UTC", "exit country: GB  via " + trace, "time-zone regions valid for GB: Europe"}}},
      {"system zone",
       "DE",
       "",
       "Etc/UTC",
       "",
       {Verdict::Bad,
        "Your traffic leaves in DE, but this browser's clock is set to Etc/UTC. Any site can read both, and the "
        "combination is unusual enough to single you out even though nothing leaked.",
        {"system time zone: Etc/UTC", "exit country: DE  via " + trace, "time-zone regions valid for DE: Europe"}}},
      {"country not in the table",
       "aq",
       "Antarctica/Troll",
       "",
       "",
       {Verdict::NotChecked,
        "Not checked: this exit looks like it is in AQ, and trelm does not carry a time-zone region for that country, "
        "so the two cannot be compared.",
        {"exit country: AQ", "browser time zone: Antarctica/Troll"}}},
      {"no country",
       "",
       "UTC",
       "",
       "",
       {Verdict::NotChecked,
        "Not checked: the exit country was not observed, so there is nothing to compare the clock against.",
        {"trace: " + trace}}},
      {"trace error",
       "",
       "UTC",
       "",
       "trace timed out",
       {Verdict::NotChecked,
        "Not checked: trace timed out, so there is nothing to compare the clock against.",
        {"trace: " + trace}}},
      {"no zone",
       "US",
       "",
       "",
       "",
       {Verdict::NotChecked, "Not checked: neither the browser nor this machine reported a time zone.", {}}},
  };
  for (const auto& c : cases) {
    // JudgeTimezone does not look at CanvasA itself; it gives every row one reading that stays the
    // same while the compared fields vary.
    const BrowserReport b{.ExitCountry = c.country, .TraceErr = c.trace_err, .Timezone = c.zone, .CanvasA = "x"};
    EXPECT_EQ(Said(detail::JudgeTimezone(b, LocalFacts{.SystemTimezone = c.system_zone})), c.want) << c.label;
  }
  // An absurdly long country must pass through without a verdict. JudgeTimezone looks up 1024
  // letters Q and finds no entry, while JudgeLanguage stops earlier, because neither side gives a
  // language. Only the verdicts are compared, since the time-zone summary would repeat the long
  // text.
  const BrowserReport long_country{.ExitCountry = std::string(1024, 'q'), .Timezone = "UTC"};
  EXPECT_EQ(detail::JudgeTimezone(long_country, {}).Verdict, Verdict::NotChecked);
  EXPECT_EQ(detail::JudgeLanguage(long_country, {}).Verdict, Verdict::NotChecked);
}

TEST(LeakcheckLanguage, ComparesThePrimaryLanguageWithTheExitCountry) {
  struct Case {
    std::string label;
    std::string country;
    std::vector<std::string> browser, system;
    Expect want;
  };
  // zh-Hant-TW is cut to zh, and EN-gb is lowered to en before the test for English. The IS row
  // shows that the missing table entry is found before English is accepted. A browser list with
  // one blank tag falls back to the system's pt_BR, which the evidence labels as the system
  // language. "-Zh" keeps its hyphen, so it does not match the zh listed for CN.
  const std::vector<Case> cases{
      {"traditional tag fits TW",
       "TW",
       {"zh-Hant-TW"},
       {},
       {Verdict::OK,
        "Your browser asks for zh, which fits an exit in TW.",
        {"exit country: TW", "browser language: zh"}}},
      {"English anywhere listed",
       "JP",
       {"EN-gb"},
       {},
       {Verdict::OK,
        "Your browser asks for English, which is unremarkable from any exit.",
        {"exit country: JP", "browser language: en"}}},
      {"English where nothing is listed",
       "IS",
       {"en"},
       {},
       {Verdict::NotChecked,
        "Not checked: this exit looks like it is in IS, and trelm does not carry a language list for that country, so "
        "the two cannot be compared.",
        {"exit country: IS", "browser language: en"}}},
      {"system language",
       "DE",
       {" "},
       {"pt_BR"},
       {Verdict::Bad,
        "Your browser asks for pt while your traffic leaves from DE. Nothing leaked, but that combination is uncommon, "
        "and it separates you from the other people using this exit. Adding the local language to your browser's "
        "language list makes it blend in.",
        {"exit country: DE", "system language: pt"}}},
      {"leading hyphen",
       "CN",
       {"-Zh"},
       {},
       {Verdict::Bad,
        "Your browser asks for -zh while your traffic leaves from CN. Nothing leaked, but that combination is "
        "uncommon, and it separates you from the other people using this exit. Adding the local language to your "
        "browser's language list makes it blend in.",
        {"exit country: CN", "browser language: -zh"}}},
      {"no country",
       "",
       {"de"},
       {},
       {Verdict::NotChecked,
        "Not checked: the exit country was not observed, so there is nothing to compare the language against.",
        {}}},
      {"no language",
       "DE",
       {},
       {},
       {Verdict::NotChecked, "Not checked: neither the browser nor this machine reported a language.", {}}},
  };
  for (const auto& c : cases) {
    // The time zone plays no part in the language comparison; it gives each row a reading besides
    // the country and the languages.
    const BrowserReport b{.ExitCountry = c.country, .Timezone = "UTC", .Languages = c.browser};
    EXPECT_EQ(Said(detail::JudgeLanguage(b, LocalFacts{.SystemLanguages = c.system})), c.want) << c.label;
  }
}

TEST(LeakcheckSurface, CanvasAndReadableProperties) {
  const BrowserReport same{.Timezone = "UTC", .CanvasA = "x", .CanvasB = "x"};
  const BrowserReport differ{.Timezone = "UTC", .CanvasA = "x", .CanvasB = "y"};
  // Only the second reading is present, to show that one missing reading is enough to leave the
  // check undone. Without that rule "y" would differ from the empty string and pass as OK.
  const BrowserReport one{.Timezone = "UTC", .CanvasB = "y"};
  EXPECT_EQ(detail::JudgeFingerprint(same).Verdict, Verdict::Bad);
  // The whole list is compared, so a second evidence line would fail as well.
  EXPECT_EQ(detail::JudgeFingerprint(same).Evidence, std::vector<std::string>{"canvas read twice: identical"});
  EXPECT_EQ(detail::JudgeFingerprint(differ).Verdict, Verdict::OK);
  EXPECT_EQ(detail::JudgeFingerprint(differ).Evidence, std::vector<std::string>{"canvas read twice: different"});
  // The parentheses around Expect are required: the preprocessor does not treat braces as
  // grouping, so the commas inside would split the macro's arguments.
  EXPECT_EQ(
      Said(detail::JudgeFingerprint(one)),
      (Expect{Verdict::NotChecked, "Not checked: the browser did not return two canvas readings to compare.", {}}))
      << "one reading";

  // The exit error is not one of the readable properties, so only the user agent may appear in the
  // evidence.
  EXPECT_EQ(
      Said(detail::JudgeSurface(BrowserReport{.UserAgent = "UA", .ExitV4Err = "x"})),
      (Expect{Verdict::Info,
              "Every site you open can read these without asking. None of them is good or bad on its own; together "
              "they narrow down which machine you are.",
              {"user agent: UA"}}))
      << "only a user agent";
  // The user agent, language and time zone in the expected list come from testing::Browser(), so a
  // change to that shared report shows up here.
  auto full = Browser();
  full.Screen = "1512x982";
  full.HardwareConcurrency = "8";
  // A blank value must drop its line: the expected evidence goes from cpu cores straight to gpu.
  full.DeviceMemory = " ";
  full.WebGLRenderer = "Apple M2";
  EXPECT_EQ(detail::JudgeSurface(full).Evidence,
            (std::vector<std::string>{"user agent: Mozilla/5.0", "screen: 1512x982", "languages: en-US",
                                      "time zone: America/New_York", "cpu cores: 8", "gpu: Apple M2"}));
  // The error makes the report count as arrived, so the summary is the judge's own and not the one
  // for a browser that never came.
  EXPECT_EQ(detail::JudgeSurface(BrowserReport{.ExitV4Err = "x"}).Summary,
            "Not checked: the browser reported none of these.");
}

}  // namespace
}  // namespace trelm::leakcheck
