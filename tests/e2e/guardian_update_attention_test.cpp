// A Guardian that starts while an interrupted update's journal waits for the user: the update
// was rebuilt from its recovery descriptor, but the snapshot could not be restored, so no
// automatic step may settle it. The Guardian holds the machine behind its barrier, refuses to
// turn protection on, and turns it off when asked. A capture on the client's physical veth
// runs for the whole test and the routing tables end as they began.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardian/update/macos_preparer.h"
#include "guardian/update/test_package.h"
#include "guardian_daemon_fixture.h"
#include "private_mounts.h"
#include "release/release.h"
#include "runtimedir/runtimedir.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr char kTx[] = "20261217T140000-v0.5.22";

class GuardianUpdateAttentionTest : public e2e::GuardianDaemonFixture {
 protected:
  // The unified layout of v0.5.21 in the namespace's own folders, the v0.5.22 update prepared
  // and bound to the barrier as the hand-over does, then its journal left in needs-attention
  // with the restore's failure and protection wanted on.
  void LeaveAnUpdateNeedingAttention() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    e2e::InMountsOf(pid_ns_->init(), [&] {
      const guardian::Paths paths = guardian::DefaultPaths();
      ASSERT_TRUE(base::MkdirAll(paths.Staging + "/" + kTx, 0700));
      ASSERT_TRUE(base::MkdirAll(paths.Snapshots, 0700));
      const std::string cli = "main program v0.5.21";
      const release::Info info{.SchemaVersion = release::SchemaVersion,
                               .Version = "v0.5.21",
                               .Platform = "darwin/amd64",
                               .Assets = {{"trelm-cli", base::Sha256Hex(cli)}}};
      ASSERT_TRUE(runtimedir::InstallVersion(guardian::kSystemRuntimeRoot, {.CLI = cli, .Info = info}));
      ASSERT_TRUE(runtimedir::SwitchCurrent(guardian::kSystemRuntimeRoot, "v0.5.21"));
      ASSERT_TRUE(base::WriteFileAtomic("/usr/local/bin/trelm", "launcher v0.5.21", {.mode = 0755}));
      ASSERT_TRUE(base::MkdirAll("/Applications/Trelm.app/Contents/MacOS", 0755));
      ASSERT_TRUE(base::WriteFileAtomic("/Applications/Trelm.app/Contents/Info.plist", "<plist/>", {.mode = 0644}));

      const std::string package = guardian::testing::MacOSPackageOf("v0.5.22");
      const guardianapi::UpdateRequest request{.TransactionID = kTx,
                                               .FromVersion = "v0.5.21",
                                               .ToVersion = "v0.5.22",
                                               .AssetSHA256 = base::Sha256Hex(package),
                                               .PackagePath = paths.Staging + "/" + kTx + "/package.tgz"};
      auto prepared = guardian::macOSUpdatePreparer().Prepare(base::Context::Background(), request, package, paths);
      ASSERT_TRUE(prepared) << prepared.error().message();
      ASSERT_TRUE((*prepared)->BindBarrierContext(
          {.Gateway = server_ip_, .ServerBypass = {server_ip_ + "/32"}, .BlockIPv6 = true}));
      guardian::Store store(paths);
      ASSERT_TRUE(store.SaveDesired("on"));
      const base::TimePoint now = base::RealClock().Now();
      const guardian::Transaction journal{.TransactionID = kTx,
                                          .FromVersion = "v0.5.21",
                                          .ToVersion = "v0.5.22",
                                          .Phase = guardian::kPhaseNeedsAttention,
                                          .BarrierInstallIntent = false,
                                          .AssetDigest = request.AssetSHA256,
                                          .SnapshotPath = (*prepared)->SnapshotPath(),
                                          .StartedAt = now,
                                          .UpdatedAt = now,
                                          .LastError = "update_restore_failed"};
      ASSERT_TRUE(store.SaveTransaction(ToJson(journal)));
    });
  }
  bool WebAnswers() {
    auto page = RunInside({"curl", "-sS", "--max-time", "5", "http://" + web_ip_ + ":" + std::to_string(e2e::kWebPort) + "/"});
    return page && page->Success();
  }
};

TEST_F(GuardianUpdateAttentionTest, StartsBlockedRefusesUpAndTurnsOff) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(LeaveAnUpdateNeedingAttention());
  ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
  ASSERT_NO_FATAL_FAILURE(StartGuardian());

  ASSERT_TRUE(e2e::WaitUntil([&] { return Status().value("last_error", "") == "update_restore_failed"; }, 60s))
      << GuardianLog();
  nlohmann::json status = Status();
  EXPECT_EQ(status.value("protection_state", ""), "blocked") << status.dump();
  EXPECT_EQ(status.value("desired", ""), "on");
  EXPECT_NE(Tables(), before) << "the barrier stands";
  EXPECT_FALSE(WebAnswers()) << "nothing gets past the barrier";

  // The owner's commands: root's would install and start a Guardian of their own first.
  auto up = RunInside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "up"}, 60s);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(up->Success()) << up->output;
  EXPECT_THAT(up->output, HasSubstr("update_needs_attention"));
  EXPECT_EQ(Status().value("protection_state", ""), "blocked");

  auto down = RunInside({"runuser", "-u", e2e::kOwner, "--", TRELM_EXE_PATH, "down"}, 60s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << GuardianLog();
  EXPECT_EQ(Status().value("protection_state", ""), "off");
  EXPECT_EQ(Tables(), before) << GuardianLog();

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << GuardianLog();
}

}  // namespace
}  // namespace trelm
