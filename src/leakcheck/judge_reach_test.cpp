/*
 * Checks how one service answer is classified and how classified probes become findings. The first
 * test calls JudgeReach with a status, a body and a dial result. The second skips that step and
 * feeds ready-made states to JudgeReachTargets, so it covers the wording, the evidence order and
 * the comparison between the two paths. Both run through a table and print the row's label when a
 * state differs from the one expected.
 */
#include <gtest/gtest.h>

#include "leakcheck/test_facts.h"

namespace trelm::leakcheck {
namespace {

using testing::Expect;
using testing::Said;

TEST(LeakcheckReach, ClassifiesOneAnswer) {
  struct Case {
    std::string label;
    int status;
    std::string body;
    bool dial_failed;
    ReachState want;
  };
  // Several rows sit on a boundary. In the row ending the head, 4096 - 13 filler characters plus
  // the 13 of "Just a moment" fill the searched 4096 bytes exactly, so the marker counts; in the
  // row before it the marker starts just past them. Rows that match two rules fix the order: a
  // failed dial beats a JSON body, and a refusal beats both a challenge and status 200.
  const std::vector<Case> cases{
      {"dial error with a body", 200, "{\"error\":1}", true, ReachState::ReachUnreachable},
      {"challenge page", 403, "<title>Just a moment...</title>", false, ReachState::ReachChallenged},
      {"challenge host", 403, "<script src=\"https://challenges.cloudflare.com/x.js\">", false,
       ReachState::ReachChallenged},
      {"refusal before challenge", 200, "Just a moment unsupported_country", false, ReachState::ReachRefused},
      {"region text", 403, "not available in your region", false, ReachState::ReachRefused},
      {"marker after the head", 403, std::string(4096, 'x') + "unsupported_country", false,
       ReachState::ReachUndetermined},
      {"marker ending the head", 403, std::string(4096 - 13, 'x') + "Just a moment", false,
       ReachState::ReachChallenged},
      {"service JSON", 405, "{\"type\":\"error\"}", false, ReachState::ReachReachable},
      {"service JSON after blank lines", 401, "\r\n\n\t {\"error\":{}}", false, ReachState::ReachReachable},
      {"JSON array", 401, "[{\"error\":1}]", false, ReachState::ReachUndetermined},
      {"JSON without the members", 403, "{\"message\":1}", false, ReachState::ReachUndetermined},
      {"success", 204, "", false, ReachState::ReachReachable},
      {"empty 404", 404, "", false, ReachState::ReachReachable},
      {"blank 404", 404, " \r\n\t", false, ReachState::ReachReachable},
      {"HTML 404", 404, "<html></html>", false, ReachState::ReachUndetermined},
      {"redirect", 302, "", false, ReachState::ReachUndetermined},
      {"no answer", 0, "", false, ReachState::ReachUndetermined},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeReach(c.status, c.body, c.dial_failed), c.want) << c.label;
}

TEST(LeakcheckReach, OneFindingPerTargetWithTheComparison) {
  // Expected as the first evidence line in each row, since it is a property of the target and does
  // not depend on the probes.
  const std::string china = "api.openai.com on built-in china direct list: false";
  struct Case {
    std::string label;
    std::vector<ReachProbe> probes;
    ReachState reach;
    Expect want;
  };
  // Every probe made here belongs to openai_api, so the other targets are left without any.
  auto probe = [](std::string path, ReachState state, std::string detail = "") {
    return ReachProbe{"openai_api", std::move(path), state, std::move(detail)};
  };
  using enum ReachState;
  // The second row gives the bypass probe first, yet the evidence order stays the same, because it
  // follows the judge and not the input. The challenged row has a reachable bypass but must gain
  // no comparison sentence. In the last row "Current" with a capital does not match the path name,
  // so the target counts as not checked.
  const std::vector<Case> cases{
      {"both reachable",
       {probe("current", ReachReachable, "HTTP 401"), probe("bypass", ReachReachable, "HTTP 401")},
       ReachReachable,
       {Verdict::OK,
        "trelm can reach api.openai.com. It is reachable directly too.",
        {china, "bypass path: reachable (HTTP 401)", "current path: reachable (HTTP 401)"}}},
      {"only through the tunnel",
       {probe("bypass", ReachRefused), probe("current", ReachReachable)},
       ReachReachable,
       {Verdict::OK,
        "trelm can reach api.openai.com. It is reachable through your current path but not directly — the tunnel is "
        "what gets you there.",
        {china, "bypass path: refused", "current path: reachable"}}},
      {"exit refused",
       {probe("current", ReachRefused), probe("bypass", ReachReachable)},
       ReachRefused,
       {Verdict::Bad,
        "api.openai.com has refused connections from the region this exit is in. trelm can reach it directly, without "
        "the tunnel — so what fails is this path (most likely your tunnel's exit), not your own network.",
        {china, "bypass path: reachable", "current path: refused"}}},
      {"unreachable both ways",
       {probe("current", ReachUnreachable, "timeout"), probe("bypass", ReachUnreachable)},
       ReachUnreachable,
       {Verdict::Bad,
        "This path could not reach api.openai.com. trelm could not reach it directly either.",
        {china, "bypass path: unreachable", "current path: unreachable (timeout)"}}},
      {"challenged adds no comparison",
       {probe("current", ReachChallenged), probe("bypass", ReachReachable)},
       ReachChallenged,
       {Verdict::NotChecked,
        "This looks like Cloudflare's bot-verification challenge, not a problem with your exit — a browser can get "
        "through this even though the command line cannot.",
        {china, "bypass path: reachable", "current path: challenged"}}},
      {"undetermined",
       {probe("current", ReachUndetermined, "HTTP 302")},
       ReachUndetermined,
       {Verdict::NotChecked,
        "trelm could not determine whether api.openai.com is reachable — this path returned something that wasn't "
        "recognized as either reachable or blocked.",
        {china, "current path: undetermined (HTTP 302)"}}},
      {"only a bypass probe",
       {probe("bypass", ReachReachable), probe("Current", ReachReachable)},
       ReachUndetermined,
       {Verdict::NotChecked,
        "Reachability to api.openai.com was not checked in this run.",
        {china, "bypass path: reachable"}}},
  };
  for (const auto& c : cases) {
    const auto findings = detail::JudgeReachTargets(LocalFacts{.ReachProbes = c.probes});
    // Stops the test before findings[2] could read past the end of a shorter list.
    ASSERT_EQ(findings.size(), 4u);
    const Finding& f = findings[2];
    EXPECT_EQ(f.ID, "reach_openai_api");
    EXPECT_EQ(f.Title, "OpenAI API");
    EXPECT_EQ(f.Section, Section::SectionReach);
    // Reach is compared by itself, as the Expect values are given only verdict, summary and
    // evidence. The last row expects ReachUndetermined although the judge returns before assigning
    // a state.
    EXPECT_EQ(f.Reach, c.reach) << c.label;
    EXPECT_EQ(Said(f), c.want) << c.label;
    // The first target has no probe in any row, so this catches one target's results being used
    // for another.
    EXPECT_EQ(findings[0].Summary, "Reachability to api.anthropic.com was not checked in this run.");
  }
}

}  // namespace
}  // namespace trelm::leakcheck
