/*
 * Checks the watch from its parts up to the whole: the wait table, the start refusals, the printed
 * line, the loop over scripted answers, and a loop over a fake socket server. The scripted loop
 * uses zero delays and records what it was asked, so its result does not hang on timing; the
 * socket test runs in real time until its context expires. The refusals are compared word for
 * word, so new wording in the code has to be repeated here.
 */
#include "cli/protection/status_watch.h"

#include <deque>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// Zero and negative counts give no wait. Five failures give 1 << 4 = 16 s; 6 would give 32 and 10
// would give 512, so both come back as 30 s. The counts 11 and 1000 take the early return and
// never reach the shift.
TEST(StatusWatch, Backoff) {
  const std::vector<std::pair<int, base::Duration>> table = {
      {-1, 0s}, {0, 0s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {10, 30s}, {11, 30s},
      {1000, 30s}};
  for (const auto& [failures, wait] : table) EXPECT_EQ(watchBackoff(failures), wait) << failures;
}

// The probe ignores its context and gives the same answer at every call.
watchProbeFunc probeOf(base::Result<watchProbe> answer) {
  return [answer](const base::Context&) { return answer; };
}

// Walks the refusals in the order of the checks: a failed probe, an absent capabilities field,
// then one that is present but empty. A default probe has no version and is named as unknown. The
// last case has no version either and still passes, since the version only serves the messages.
TEST(StatusWatch, StartCheckRefusesWithoutLongPolling) {
  const auto ctx = base::Context::Background();
  auto failed = requireStatusWatchCapability(ctx, probeOf(base::Fail(base::Error("dial: refused"))));
  EXPECT_EQ(failed.error().message(),
            "the watch could not determine whether this Guardian supports long polling (probing "
            "/v1/status failed): dial: refused");
  auto never = requireStatusWatchCapability(ctx, probeOf(watchProbe{}));
  EXPECT_EQ(never.error().message(),
            "this Guardian (guardian_version=unknown) has never declared a capabilities field, so "
            "whether it supports long polling cannot be determined; rather than degrade into a "
            "full-speed busy poll, --watch refuses to start. Upgrade Guardian and try again, or "
            "just run trelm status without --watch");
  auto empty = requireStatusWatchCapability(
      ctx, probeOf(watchProbe{.guardian_version = "v0.5.1", .capabilities = std::vector<std::string>{}}));
  EXPECT_EQ(empty.error().message(),
            "the capabilities this Guardian (guardian_version=v0.5.1) declares do not include "
            "status_watch, so --watch is not supported; rather than degrade into a full-speed busy "
            "poll, the loop refuses to start. Upgrade Guardian and try again, or just run trelm "
            "status without --watch");
  EXPECT_TRUE(requireStatusWatchCapability(
      ctx, probeOf(watchProbe{.capabilities = std::vector<std::string>{"status_watch"}})));
}

guardianapi::Status generation(std::uint64_t g, std::string protection = "protected") {
  guardianapi::Status s;
  s.StatusGeneration = g;
  s.ProtectionState = std::move(protection);
  s.Desired = "on";
  return s;
}

// Drives the loop with a scripted source: each status once, a failure counted and reported,
// the same generation printing nothing, and the interrupt ending it without an error.
TEST(StatusWatch, LoopPrintsEachGenerationOnceAndCountsFailures) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::deque<base::Result<guardianapi::Status>> script = {
      generation(4),
      base::Fail(base::Error("connection reset")),
      base::Fail(base::Error("connection refused")),
      generation(4),
      generation(5, "blocked"),
  };
  std::vector<std::uint64_t> asked;
  std::vector<int> backoffs;
  watchFunc watch = [&](const base::Context&, std::uint64_t seen) -> base::Result<guardianapi::Status> {
    asked.push_back(seen);
    // Cancelling before the failure is returned matters: the loop then finds ctx done and ends.
    // Otherwise it would report another drop and go on asking for ever.
    if (script.empty()) {
      cancel();
      return base::Fail(base::Error("interrupted"));
    }
    auto next = script.front();
    script.pop_front();
    return next;
  };
  std::ostringstream out;
  auto ended = statusWatchLoopWith(
      ctx, out, true, probeOf(watchProbe{.capabilities = std::vector<std::string>{"status_watch"}}),
      watch, [&](int failures) { backoffs.push_back(failures); return base::Duration(0); },
      base::Duration(0));
  EXPECT_TRUE(ended) << ended.error().message();
  // Six requests for five scripted answers. The first asks from 0 and gets 4; the two failures and
  // the repeated 4 leave seen where it is, so four requests in a row carry 4; once 5 is printed,
  // the last one asks from 5.
  EXPECT_THAT(asked, ElementsAre(0, 4, 4, 4, 4, 5));
  // One entry per request, taken before it is sent. The two failures give 1 and 2, and the
  // repeated generation 4 then brings the count back to 0 although it prints nothing.
  EXPECT_THAT(backoffs, ElementsAre(0, 0, 1, 2, 0, 0));
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("\"status_generation\":4,"));
  EXPECT_THAT(text, HasSubstr("the watch dropped (attempt 1): connection reset\n"
                              "the watch dropped (attempt 2): connection refused\n"));
  EXPECT_THAT(text, HasSubstr("\"status_generation\":5,"));
  // Two JSON documents and two drop lines; a fifth newline would mean that the repeated generation
  // or the interrupt had been printed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(StatusWatch, TextLineAndCompactJSON) {
  std::ostringstream text;
  ASSERT_TRUE(printWatchedStatus(text, false, generation(7)));
  // The match must cover the whole text, so nothing may follow the newline. Both zone forms are
  // accepted because the machine's local time decides between them.
  EXPECT_TRUE(std::regex_match(
      text.str(), std::regex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})\] )"
                             R"(generation=7 protection=protected desired=on\n)")))
      << text.str();
  // Characters that an HTML-safe encoder would escape have to come through as they are.
  guardianapi::Status html = generation(8);
  html.LastError = "a<b>&c";
  std::ostringstream doc;
  ASSERT_TRUE(printWatchedStatus(doc, true, html));
  const std::string line = doc.str();
  EXPECT_THAT(line, testing::StartsWith(R"({"schema_version":1,"status_generation":8,)"));
  EXPECT_THAT(line, HasSubstr("a<b>&c"));
  EXPECT_EQ(line.back(), '\n');
  // A single newline, at the end, means that one document takes exactly one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// Against a Guardian's socket: the probe, then long polls that carry the generation seen.
TEST(StatusWatch, LongPollsTheGuardianWithTheSeenGeneration) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  ASSERT_TRUE(guardian.Listening());
  const std::string first =
      R"({"status_generation":3,"desired":"on","protection_state":"protected","capabilities":["status_watch"]})";
  const std::string second =
      R"({"status_generation":4,"desired":"off","protection_state":"off","capabilities":["status_watch"]})";
  // Used up in order: the probe takes the first reply, the request with wait=0 the second, printed
  // as generation 3, and the request with wait=3 the third, printed as generation 4.
  guardian.OnJSON("GET /v1/status", 200, {first, first, second});
  // The timeout plays the interruption, so the loop is expected to end without an error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
  std::ostringstream out;
  EXPECT_TRUE(statusWatchLoop(ctx, out, false, guardian.Path()));
  cancel();
  EXPECT_TRUE(std::regex_match(out.str(),
                               std::regex(R"(\[[^\]]*\] generation=3 protection=protected desired=on\n)"
                                          R"(\[[^\]]*\] generation=4 protection=off desired=off\n)")))
      << out.str();
  const auto requests = guardian.Requests();
  // A lower bound, because the number of requests that fit in after the fourth depends on the 1 s
  // idle delay and on timing.
  ASSERT_GE(requests.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(requests.begin(), requests.begin() + 4),
              ElementsAre("GET /v1/status", "GET /v1/status?wait=0", "GET /v1/status?wait=3",
                          "GET /v1/status?wait=4"));
}

}  // namespace
}  // namespace trelm::cli
