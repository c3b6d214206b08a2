// The installed runtime's version as `trelm status` shows it to the Mac's owner, from a real
// `trelm guardian` (root) that reads "/Library/Application Support/trelm/runtime" (a private
// tmpfs of the Guardian's mount namespace) on each request: nothing before an install, the
// version "current" names after one, the other version after a switch (once the Guardian's
// published document is recomputed, at most 3 s later). Protection
// stays off, so no route or packet of the client is touched.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guardian_daemon_fixture.h"
#include "install/guardian_unit.h"
#include "private_mounts.h"
#include "runtime_install.h"
#include "runtimedir/runtimedir.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class RuntimeStatusTest : public e2e::GuardianDaemonFixture {
 protected:
  base::ProcessResult OwnerStatus(std::vector<std::string> args) {
    args.insert(args.begin(), {"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "status"});
    auto ran = RunInside(std::move(args));
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  nlohmann::json OwnerStatusJSON() {
    const auto ran = OwnerStatus({"--json"});
    auto parsed = nlohmann::json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << ran.output;
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
};

TEST_F(RuntimeStatusTest, StatusShowsTheInstalledRuntimeAndFollowsASwitchOfCurrent) {
  const std::string root(install::kRuntimeRoot);
  auto library = pid_ns_->MountTmpfs("/Library", 0755);
  ASSERT_TRUE(library) << library.error().message();
  StartGuardian();

  const nlohmann::json none = OwnerStatusJSON();
  const std::string guardian = none.value("guardian_version", "");
  ASSERT_FALSE(guardian.empty()) << none.dump();
  EXPECT_FALSE(none.contains("runtime_version")) << none.dump();
  EXPECT_THAT(OwnerStatus({}).output, Not(HasSubstr("  Update  ")));

  const auto shows = [&](const std::string& version) {
    // The Guardian recomputes its published document at most every 3 s unless a switch of
    // protection forces it, so a new "current" shows within that.
    std::string shown;
    EXPECT_TRUE(e2e::WaitUntil([&] { return (shown = OwnerStatusJSON().value("runtime_version", "")) == version; },
                               10s))
        << "shows " << shown << " for " << version;
    const auto text = OwnerStatus({});
    EXPECT_EQ(text.exit_code, 0) << text.output;
    EXPECT_THAT(text.output, testing::StartsWith("trelm protection\n  Status  Off\n"));
    EXPECT_THAT(text.output, HasSubstr("  Update  " + version + " is installed, but Guardian is still running " +
                                       guardian + " (the switch has not finished)\n"));
  };
  e2e::InMountsOf(pid_ns_->init(), [&] {
    for (const char* version : {"v0.6.0", "v0.6.1"}) {
      ASSERT_TRUE(e2e::InstallRuntimeVersion(root, TRELM_RUNTIME_PROBE_PATH, version));
    }
    ASSERT_TRUE(runtimedir::SwitchCurrent(root, "v0.6.0"));
  });
  shows("v0.6.0");
  e2e::InMountsOf(pid_ns_->init(), [&] { ASSERT_TRUE(runtimedir::SwitchCurrent(root, "v0.6.1")); });
  shows("v0.6.1");

  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
}

}  // namespace
}  // namespace trelm
