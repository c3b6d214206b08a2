/*
 * Pins the report's wording and JSON: enum texts and counting first, then language tags,
 * placeholder filling and switching a finished report to Chinese, and last the translation table
 * itself. The table is checked by row number in one test and by English key in another, so
 * inserting or moving a row can break the first even when the texts are right. Expected strings
 * are compared exactly, punctuation and spaces included.
 */
#include "leakcheck/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace trelm::leakcheck {
namespace {

size_t Placeholders(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2)) ++n;
  return n;
}

// A byte outside the enumerators must still give a text, and it is the one for value zero. In JSON
// the enums are quoted words, not numbers.
TEST(LeakcheckEnums, OutOfRangeBytesTakeTheTextOfZero) {
  EXPECT_EQ(String(static_cast<Verdict>(7)), "not checked");
  EXPECT_EQ(String(static_cast<Section>(9)), "path");
  EXPECT_EQ(String(static_cast<ReachState>(5)), "undetermined");
  EXPECT_EQ(MarshalJSON(Verdict::Info), "\"info\"");
  EXPECT_EQ(MarshalJSON(ReachState::ReachChallenged), "\"challenged\"");
}

// Three of the six findings are Bad but land in different tallies: the path one is the anomaly,
// the identity one has its own count, and the reach one shows up by its state as refused. The
// reach finding with state 9 is counted as undetermined instead of being lost, and the Info and OK
// findings add nothing.
TEST(LeakcheckReport, CountsReachByStateAndOthersOnlyWhenBad) {
  std::vector<Finding> findings{
      {.Section = Section::SectionReach, .Verdict = Verdict::Bad, .Reach = ReachState::ReachRefused},
      {.Section = Section::SectionReach, .Reach = static_cast<ReachState>(9)},
      {.Section = Section::SectionSurface, .Verdict = Verdict::Info},
      {.Section = Section::SectionIdentity, .Verdict = Verdict::Bad},
      {.Section = Section::SectionPath, .Verdict = Verdict::Bad},
      {.Section = Section::SectionPath, .Verdict = Verdict::OK},
  };
  const Report r = NewReport({}, Endpoints(), findings, {});
  EXPECT_EQ(r.AnomalyCount, 1);
  EXPECT_EQ(r.IdentityCount, 1);
  EXPECT_EQ(r.Reach, (ReachSummary{.Refused = 1, .Undetermined = 1}));
  EXPECT_EQ(NewReport({}, Endpoints(), {}, {}).Reach, ReachSummary{});
}

TEST(LeakcheckReport, JSONLeavesOutEmptyEvidenceButAlwaysWritesReach) {
  const EndpointDisclosure endpoints{"https://e4", "https://e6", "stun:s:3478", "https://t/cdn-cgi/trace"};
  // Midnight UTC on 2 January shifted by minus five hours is 19:00 on 1 January, so the expected
  // text proves that date and time are written in the zone's local time.
  const base::ZonedTime at{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}, -5 * 3600};
  EXPECT_EQ(
      ReportJSON(NewReport(at, endpoints, {}, {})),
      R"({"generated_at":"2026-01-01T19:00:00-05:00","endpoints":{"echo_v4":"https://e4","echo_v6":"https://e6",)"
      R"("stun":"stun:s:3478","trace":"https://t/cdn-cgi/trace"},"findings":null,"anomaly_count":0,)"
      R"("identity_count":0,"reach":{"reachable":0,"refused":0,"undetermined":0,"unreachable":0,"challenged":0}})");
  // Only a piece of the output is matched here. The finding has no evidence and its object ends
  // right after "reach", while the report's own list {"x"} appears between findings and counts. In
  // the case above, the empty findings list is written as null.
  EXPECT_NE(ReportJSON(NewReport(at, endpoints, {Template("dns_path")}, {"x"}))
                .find(R"("findings":[{"id":"dns_path","title":"DNS path","section":"path","verdict":"not checked",)"
                      R"("summary":"","reach":"undetermined"}],"evidence":["x"],"anomaly_count":0,)"),
            std::string::npos);
}

// Rows are checked by position, so a row added ahead of the reach group shifts indexes 10 and 13
// and fails here. A row without inputs writes null, not an empty array.
TEST(LeakcheckReport, OutlineHasFourteenRowsAndNullInputs) {
  const auto rows = Outline();
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[10].ID, "reach_anthropic_api");
  EXPECT_EQ(rows[13].ID, "reach_google_ai_api");
  const std::string json = OutlineJSON(rows);
  EXPECT_NE(json.find(R"({"id":"traffic_carrier","title":"Who carries your traffic","section":"path","inputs":null})"),
            std::string::npos);
  EXPECT_NE(
      json.find(R"("id":"webrtc_srflx","title":"WebRTC vs HTTP exit","section":"path","inputs":["srflx","exit_v4"]})"),
      std::string::npos);
  EXPECT_NE(json.find(R"({"id":"reach_claude_web","title":"claude.ai","section":"reach","inputs":null})"),
            std::string::npos);
}

TEST(LeakcheckTexts, ParseLang) {
  for (std::string_view tag : {"zh", "ZH-cn", " zh-Hans-SG ", "zh-sg"}) EXPECT_EQ(ParseLang(tag), "zh-Hans") << tag;
  // In "zh-hant-cn" the script outweighs the region. "zh_CN" falls to English because only a
  // hyphen is accepted after "zh", and "cmn" because no other primary tag is recognised as
  // Chinese.
  for (std::string_view tag : {"zh-Hant", "zh-TW", "zh-HK", "zh-hant-cn", "zh-mo", "zh_CN", "cmn", "", "en-US"}) {
    EXPECT_EQ(ParseLang(tag), "en") << tag;
  }
}

TEST(LeakcheckTexts, RenderKeepsPercentWithoutArgumentsAndFillsInOrder) {
  EXPECT_EQ(detail::Render("100% sure %s", {}), "100% sure %s");
  EXPECT_EQ(detail::Render("%s then %s", {"a", "b"}), "a then b");
}

// Key and argument are looked up separately, and each sentence tests one combination: both
// translated, only the argument, only the key. A miss in one table does not hold back the other,
// and sentences are joined by one plain space even after a Chinese full stop.
TEST(LeakcheckTexts, ChineseSummaryKeepsUnknownKeysEnglishAndTranslatesFragments) {
  const std::vector<Sentence> sentences{
      {"Not checked: %s, so there is nothing to compare the clock against.", {"the exit country was not observed"}},
      {"An untranslated %s.", {"the exit country was not observed"}},
      {"trelm can reach %s.", {"the HTTP exit address was not observed"}}};
  EXPECT_EQ(detail::RenderSentences(sentences, "zh-Hans"),
            "未检查:没有观测到出口所在国家,所以没有可以和时钟比较的对象。 An untranslated 没有观测到出口所在国家. "
            "trelm 能连上 the HTTP exit address was not observed。");
  EXPECT_EQ(detail::RenderSentences(sentences, "en").substr(0, 13), "Not checked: ");
}

// Say gives the first finding a sentence list, so its summary can be rendered again. The second
// has its summary assigned directly and no sentences, so just its title changes.
TEST(LeakcheckTexts, LocalizeTranslatesTitlesAndSummariesOnly) {
  Finding carrier = Template("traffic_carrier");
  detail::Say(carrier, "Your public traffic is carried by trelm (%s).", {"trelm (utun7)"});
  carrier.Evidence = {"public traffic leaves via: trelm (utun7)"};
  Finding read_back = Template("dns_path");
  read_back.Summary = "An English summary read back from JSON.";
  const Report en = NewReport({}, Endpoints(), {carrier, read_back}, {"browser: not observed"});
  const Report zh = Localize(en, "zh-Hans");
  EXPECT_EQ(zh.Findings[0].Title, "谁在承载你的流量");
  EXPECT_EQ(zh.Findings[0].Summary, "你的公网流量正经由 trelm(trelm (utun7))。");
  EXPECT_EQ(zh.Findings[0].Evidence, carrier.Evidence);
  EXPECT_EQ(zh.Findings[1].Title, "DNS 路径");
  EXPECT_EQ(zh.Findings[1].Summary, read_back.Summary);
  EXPECT_EQ(zh.Evidence, en.Evidence);
  EXPECT_EQ(zh.Endpoints, en.Endpoints);
  EXPECT_EQ(Localize(en, "en"), en);
  EXPECT_TRUE(TitleTranslations("en").empty());
  EXPECT_EQ(TitleTranslations("zh-Hans").at("What sites can read"), "网站能读到什么");
  // Fourteen is the outline's row count; TitleTranslations skips a title without a table entry, so
  // a smaller size means one is missing or repeated.
  EXPECT_EQ(TitleTranslations("zh-Hans").size(), 14u);
}

// The texts given word for word elsewhere; every other row only has to keep its
// placeholders.
TEST(LeakcheckTexts, TableHoldsTheGivenTextsAndKeepsPlaceholders) {
  const auto& rows = ZhHansRows();
  // Adding or removing a row needs this count changed as well, and the numbers below shifted for
  // the rows after it. Those numbers start at one: row 17 is rows[16].
  ASSERT_EQ(rows.size(), 119u);
  const std::vector<std::pair<size_t, std::string>> given{
      {1, "谁在承载你的流量"},
      {2, "WebRTC 与 HTTP 出口"},
      {3, "IPv6 暴露"},
      {4, "DNS 路径"},
      {5, "绕开隧道的路由"},
      {6, "本地网络地址"},
      {7, "时钟与出口所在地"},
      {8, "语言与出口所在地"},
      {9, "指纹防护"},
      {10, "网站能读到什么"},
      {17, "你的公网流量正经由 trelm(%s)。"},
      {42, "WebRTC 从 %s 到达了互联网,而 HTTP 流量从 %s 出去。"},
      {63, "解析器 %s 是在 %s 之外到达的,而默认路由归后者。DNS 查询可能绕开隧道。"},
      {77, "trelm 能连上 %s。"},
      {86, "平时的 30 秒里,trelm 的测试请求没有一个绕开你的 VPN。"},
      {92, "VPN 断掉时,trelm 的测试请求直接走了出去(看到 %s 个包)。"},
      {97, "打开你的 VPN 应用里的断网保护(常叫「Kill Switch」「始终开启 VPN」或「阻止无 VPN 的连接」),然后再测一次。"},
      {106, "%s 项通过,%s 项有问题,%s 项没查成。"},
      {113, "不断线时就已经在漏(见第一行),这一项判不了。先把那个修好。"},
      {114, "正在看平时的流量…"},
      {116, "正在模拟换网络…"},
      {117, "DNS 没能完整检查:%s 是本机上的 DNS 代理,没有观测到它把查询再转发到哪里。"},
  };
  for (const auto& [row, zh] : given) EXPECT_EQ(rows[row - 1].second, zh) << "row " << row;
  // The list above pins Chinese texts only; here row 97's English key is pinned too. A sentence
  // finds its translation by that exact text, so a word changed on one side would leave the
  // sentence in English.
  EXPECT_EQ(
      rows[96].first,
      "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block connections "
      "without VPN\"), then run the deep test again.");
  std::set<std::string> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A repeated key would let the later row replace the earlier one in the lookup map without any
    // error.
    EXPECT_TRUE(keys.insert(rows[i].first).second) << "duplicate key " << rows[i].first;
    // A translation with too few placeholders would lose an argument, and one with too many would
    // show the reader a bare "%s".
    EXPECT_EQ(Placeholders(rows[i].second), Placeholders(rows[i].first)) << "row " << i + 1;
    // Indexes 10 to 13, which are rows 11 to 14, have the same text in both columns. The other
    // rows must differ, which catches an English text copied over as its own translation.
    if (i >= 10 && i <= 13) {
      EXPECT_EQ(rows[i].first, rows[i].second);
    } else {
      EXPECT_NE(rows[i].first, rows[i].second) << "row " << i + 1;
    }
  }
  // An outline title without a key would stay English in the Chinese report.
  for (const auto& row : Outline()) EXPECT_TRUE(keys.contains(row.Title)) << row.Title;
}

// Every text of the deep test and its steps, in both languages, word for word.
TEST(LeakcheckTexts, DeepTextsInChineseWordForWord) {
  // Looked up by English text and so independent of row order. The match is exact: the progress
  // lines end in one ellipsis character, and three dots would not be found.
  const std::vector<std::pair<std::string, std::string>> deep{
      {"In 30 seconds of normal use, none of trelm's test requests left outside your VPN.",
       "平时的 30 秒里,trelm 的测试请求没有一个绕开你的 VPN。"},
      {"Even with nothing going wrong, trelm's test requests went out directly, not through your VPN.",
       "什么都没出问题时,trelm 的测试请求也直接出去了,没有经过你的 VPN。"},
      {"Some of your traffic is not protected at all: websites and your network provider can see your real address.",
       "你有一部分流量根本没被保护:网站和你的网络运营商看得到你的真实地址。"},
      {"Check your VPN app's split tunneling settings and make sure all traffic goes through the VPN, then run the "
       "deep test again.",
       "检查你的 VPN 应用里的分流(Split Tunneling)设置,确保所有流量都经过 VPN,然后再测一次。"},
      {"During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.",
       "VPN 断掉的 30 秒里,trelm 的测试请求没有一个明文出去。"},
      {"Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks.",
       "你的 VPN 可能还没察觉断线;更久的断线这项测不到。"},
      {"When your VPN was cut off, trelm's test requests went out directly (packets seen: %s).",
       "VPN 断掉时,trelm 的测试请求直接走了出去(看到 %s 个包)。"},
      {"Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to websites and your "
       "network provider.",
       "断网保护没管住:VPN 一断,你的真实地址就暴露给网站和网络运营商。"},
      {"While Wi-Fi switched off and on, none of trelm's test requests went out unprotected.",
       "Wi-Fi 关掉再打开的过程中,trelm 的测试请求没有一个明文出去。"},
      {"While Wi-Fi switched off and on, trelm's test requests went out directly.",
       "Wi-Fi 关掉再打开时,trelm 的测试请求直接走了出去。"},
      {"Changing networks (a caf\u00e9, waking from sleep) briefly leaves you unprotected.",
       "换网络(咖啡馆、睡醒)时,你会有一小段时间没被保护。"},
      {"Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block connections "
       "without VPN\"), then run the deep test again.",
       "打开你的 VPN 应用里的断网保护(常叫「Kill Switch」「始终开启 VPN」或「阻止无 VPN 的连接」),然后再测一次。"},
      {"This should not happen with trelm; it is a bug in trelm. Click Checks at the bottom of the trelm menu to see "
       "what trelm reports about itself.",
       "trelm 不该出现这种情况,这是 trelm 的缺陷。请点 trelm 菜单底部的「检查」,看 trelm 自己报告了什么。"},
      {"The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN drops.",
       "这台 Mac 上没能把 VPN 挡断,所以看不到 VPN 断掉时会怎样。"},
      {"Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick your "
       "network again in the Wi-Fi menu.",
       "Wi-Fi 已打开,但没有连回原来的网络,这一项判不了。请在 Wi-Fi 菜单里选回原来的网络。"},
      {"This test only runs on Wi-Fi; this Mac is on a wired connection.",
       "这一项只在 Wi-Fi 上做;这台 Mac 用的是有线网络。"},
      {"trelm found your VPN but could not tell which server it connects to, so it could not cut it off.",
       "找到了你的 VPN,但认不出它连的是哪台服务器,没法模拟断线。"},
      {"Stopped before this test finished.", "这一项没做完就停了。"},
      {"The packet capture did not run completely, so this cannot be judged.", "抓包没有完整跑完,这一项判不了。"},
      {"The packet capture did not see your VPN's traffic at all, so this cannot be judged.",
       "抓包时完全没看到你的 VPN 的流量,这一项判不了。"},
      {"%s passed, %s found a problem, %s could not be checked.", "%s 项通过,%s 项有问题,%s 项没查成。"},
      {"trelm is built so this does not happen: when the tunnel drops, traffic is blocked, never sent unprotected "
       "— including while you change networks or wake from sleep.",
       "trelm 就是为不出这种问题而做的:隧道断了一律挡住,不会明文发出;换网络、睡醒时也一样。"},
      {"trelm is a tool built for exactly this.", "trelm 是专门做这件事的工具。"},
      {"The deep test checks whether your VPN leaks when it drops. No VPN is on right now, so there is nothing to "
       "test.",
       "深度检测查的是 VPN 断开时会不会漏;现在没有 VPN,没有可查的。"},
      {"trelm could not tell whether a VPN is carrying your traffic, so the deep test is off.",
       "trelm 判断不了你的流量是不是经 VPN 出去,深度检测先不开。"},
      {"The deep test is only on macOS for now.", "深度检测目前只在 macOS 上。"},
      {"The deep test needs trelm installed in a system location (for example by the installer); this copy could be "
       "changed by other programs.",
       "深度检测要求 trelm 装在系统目录里(例如用安装程序装的);这一份可能被别的程序改动。"},
      {"Your traffic already leaks without any dropout (see the first row), so this cannot be judged. Fix that first.",
       "不断线时就已经在漏(见第一行),这一项判不了。先把那个修好。"},
      {"Looking at your normal traffic…", "正在看平时的流量…"},
      {"Simulating a VPN dropout…", "正在模拟 VPN 断线…"},
      {"Simulating a network change…", "正在模拟换网络…"},
  };
  const auto& rows = ZhHansRows();
  for (const auto& [en, zh] : deep) {
    const auto row = std::ranges::find(rows, en, &std::pair<std::string, std::string>::first);
    // Ends the test at the first unknown key, because row is then the end iterator and must not be
    // dereferenced on the next line.
    ASSERT_NE(row, rows.end()) << en;
    EXPECT_EQ(row->second, zh) << en;
  }
}

}  // namespace
}  // namespace trelm::leakcheck
