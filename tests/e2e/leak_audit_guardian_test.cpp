// The leak audit's direct capture beside the real Guardian: its once-a-second samples of the
// Guardian's state record a `trelm down` made during the window.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guardian_daemon_fixture.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;

class LeakAuditGuardianTest : public e2e::GuardianDaemonFixture {};

TEST_F(LeakAuditGuardianTest, ATrelmDownDuringTheWindowAddsObservations) {
  if (IsSkipped()) return;
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog();
  ASSERT_EQ(Protection(), "protected");

  e2e::LineLog progress;
  base::ProcessSpec spec =
      Inside({TRELM_EXE_PATH, "leak-audit", "--interface", physical_, "--duration", "8s", "--json"});
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Lines([&](std::string_view l) { progress.Add(l); });
  auto audit = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(audit) << audit.error().message();
  ASSERT_TRUE(progress.WaitFor("Capture ready on " + physical_ + ".", 30s)) << progress.Text();
  // A sample or two of the protected state before the change.
  std::this_thread::sleep_for(1500ms);
  auto down = RunInside({TRELM_EXE_PATH, "down"}, 100s);
  ASSERT_TRUE(down && down->Success()) << (down ? down->output : down.error().message());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto ended = (*audit)->Wait(ctx);
  cancel();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exit_code, 0) << progress.Text();
  const nlohmann::json report = nlohmann::json::parse(ended->output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << ended->output;
  std::vector<std::string> states;
  for (const auto& observation : report.at("trelm_status")) states.push_back(observation.value("protection", ""));
  std::printf("observed protection states: %s\n", report.at("trelm_status").dump().c_str());
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "protected");
  EXPECT_NE(states.back(), "protected");
  EXPECT_NE(states.back(), "unavailable");
  // Only changes are kept between the first and the last sample.
  for (std::size_t i = 1; i + 1 < states.size(); ++i) {
    const auto& before = report.at("trelm_status")[i - 1];
    const auto& now = report.at("trelm_status")[i];
    EXPECT_TRUE(before.value("protection", "") != now.value("protection", "") ||
                before.value("phase", "") != now.value("phase", "") ||
                before.value("version", "") != now.value("version", ""))
        << report.at("trelm_status").dump();
  }
}

}  // namespace
}  // namespace trelm
