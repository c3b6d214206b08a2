/*
 * Checks when LanAPIFor builds an API and which parts it gets, then how ModeSetterFor shapes the
 * context it passes on. The recording controller turns each call into a short text, so a test
 * compares plain strings.
 */
#include "guardian/lan/lan_api_for.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/lan/log_capture.h"

namespace trelm::guardian::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RecordingController : public LanController {
 public:
  base::Status Down(const base::Context& ctx) override { return Record("down", ctx); }
  base::Status Up(const base::Context& ctx) override { return Record("up", ctx); }
  std::vector<std::string> calls;

 private:
  base::Status Record(const std::string& what, const base::Context& ctx) {
    const auto deadline = ctx.Deadline();
    // The setter's 60 s began a moment ago, so what is left must lie above 59 s and at most at 60
    // s. A call with 30 s left, or with no deadline, gets no " 60s" suffix.
    const bool about_a_minute = deadline && *deadline - std::chrono::system_clock::now() > 59s &&
                                *deadline - std::chrono::system_clock::now() <= 60s;
    calls.push_back(what + (ctx.Done() ? " cancelled" : "") + (about_a_minute ? " 60s" : ""));
    return base::Ok();
  }
};

config::Config Router() {
  config::Config cfg;
  cfg.mode = "router";
  return cfg;
}

TEST(LanAPIForTest, OnlyRouterModeWithAUsableKeyGetsALanAPI) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ConfigEditLock edits;
  config::Config host;
  host.mode = "host";
  EXPECT_EQ(LanAPIFor(host, {.config_path = path, .edit_lock = edits}), nullptr);
  EXPECT_EQ(LanAPIFor(Router(), {.config_path = "", .edit_lock = edits}), nullptr);
  // Both refusals come before the identity is loaded, so no key file may exist yet.
  EXPECT_FALSE(base::ReadFile(dir.Join("router-identity.pem")));

  auto bare = LanAPIFor(Router(), {.config_path = path, .edit_lock = edits});
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->parts().trust, nullptr);
  EXPECT_EQ(bare->RouterID().size(), 16u);
  auto controlled = LanAPIFor(Router(), {.config_path = path, .controller = std::make_shared<RecordingController>(), .edit_lock = edits});
  ASSERT_NE(controlled, nullptr);
  // The first build made the identity file and the second loads it, hence the same ID.
  EXPECT_EQ(controlled->RouterID(), bare->RouterID());
  ASSERT_NE(controlled->parts().trust, nullptr);
  EXPECT_EQ(controlled->parts().trust->path(), dir.Join("router-trust.json"));

  // A well-formed PEM block of the wrong kind. The build fails with a log line instead of going on
  // under a new identity.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("router-identity.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  LogCapture log;
  EXPECT_EQ(LanAPIFor(Router(), {.config_path = path, .edit_lock = edits}), nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("guardian_lan_api_disabled err=router identity " + dir.Join("router-identity.pem") +
                                    " is not an EC private key"));
}

TEST(ModeSetterForTest, ChangesProtectionWithinItsOwnMinuteWhateverTheCaller) {
  auto controller = std::make_shared<RecordingController>();
  auto set_mode = ModeSetterFor(controller);
  auto [caller, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(set_mode(caller, true));
  // The second call starts from a caller that is already cancelled; "down 60s" without "
  // cancelled" shows that this did not reach the controller.
  cancel();
  ASSERT_TRUE(set_mode(caller, false));
  EXPECT_EQ(controller->calls, (std::vector<std::string>{"up 60s", "down 60s"}));
}

}  // namespace
}  // namespace trelm::guardian::lan
