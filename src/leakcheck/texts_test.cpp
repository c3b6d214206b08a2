#include "leakcheck/texts.h"

#include <gtest/gtest.h>

#include <set>

namespace trelm::leakcheck {
namespace {

size_t Placeholders(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2)) ++n;
  return n;
}

TEST(LeakcheckEnums, OutOfRangeBytesTakeTheTextOfZero) {
  EXPECT_EQ(String(static_cast<Verdict>(7)), "not checked");
  EXPECT_EQ(String(static_cast<Section>(9)), "path");
  EXPECT_EQ(String(static_cast<ReachState>(5)), "undetermined");
  EXPECT_EQ(MarshalJSON(Verdict::Info), "\"info\"");
  EXPECT_EQ(MarshalJSON(ReachState::ReachChallenged), "\"challenged\"");
}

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
  const base::ZonedTime at{std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}, -5 * 3600};
  EXPECT_EQ(
      ReportJSON(NewReport(at, endpoints, {}, {})),
      R"({"generated_at":"2026-01-01T19:00:00-05:00","endpoints":{"echo_v4":"https://e4","echo_v6":"https://e6",)"
      R"("stun":"stun:s:3478","trace":"https://t/cdn-cgi/trace"},"findings":null,"anomaly_count":0,)"
      R"("identity_count":0,"reach":{"reachable":0,"refused":0,"undetermined":0,"unreachable":0,"challenged":0}})");
  EXPECT_NE(ReportJSON(NewReport(at, endpoints, {Template("dns_path")}, {"x"}))
                .find(R"("findings":[{"id":"dns_path","title":"DNS path","section":"path","verdict":"not checked",)"
                      R"("summary":"","reach":"undetermined"}],"evidence":["x"],"anomaly_count":0,)"),
            std::string::npos);
}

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
  for (std::string_view tag : {"zh-Hant", "zh-TW", "zh-HK", "zh-hant-cn", "zh-mo", "zh_CN", "cmn", "", "en-US"}) {
    EXPECT_EQ(ParseLang(tag), "en") << tag;
  }
}

TEST(LeakcheckTexts, RenderKeepsPercentWithoutArgumentsAndFillsInOrder) {
  EXPECT_EQ(detail::Render("100% sure %s", {}), "100% sure %s");
  EXPECT_EQ(detail::Render("%s then %s", {"a", "b"}), "a then b");
}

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
  EXPECT_EQ(TitleTranslations("zh-Hans").size(), 14u);
}

// The texts given word for word elsewhere; every other row only has to keep its
// placeholders.
TEST(LeakcheckTexts, TableHoldsTheGivenTextsAndKeepsPlaceholders) {
  const auto& rows = ZhHansRows();
  ASSERT_EQ(rows.size(), 116u);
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
  };
  for (const auto& [row, zh] : given) EXPECT_EQ(rows[row - 1].second, zh) << "row " << row;
  EXPECT_EQ(
      rows[96].first,
      "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block connections "
      "without VPN\"), then run the deep test again.");
  std::set<std::string> keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(keys.insert(rows[i].first).second) << "duplicate key " << rows[i].first;
    EXPECT_EQ(Placeholders(rows[i].second), Placeholders(rows[i].first)) << "row " << i + 1;
    if (i >= 10 && i <= 13) {
      EXPECT_EQ(rows[i].first, rows[i].second);
    } else {
      EXPECT_NE(rows[i].first, rows[i].second) << "row " << i + 1;
    }
  }
  for (const auto& row : Outline()) EXPECT_TRUE(keys.contains(row.Title)) << row.Title;
}

}  // namespace
}  // namespace trelm::leakcheck
