// A runaway state file (a disk filled by a bug, a file someone copied over ours) is refused by
// every reader of the Guardian before it is read: at once, naming the file, with no memory
// spent on it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "config/config.h"
#include "guardian/configedit/edit_lock.h"
#include "guardian/history/throughput_history.h"
#include "guardian/lan/trust_store.h"
#include "guardian/process/record.h"
#include "guardian/rules/rule_origins.h"
#include "guardian/store/store.h"
#include "localsettings/localsettings.h"

namespace trelm::guardian {
namespace {

using ::testing::HasSubstr;

constexpr off_t kRunaway = off_t{200} << 20;

// A sparse file of that size: it takes no room on disk, but a reader that read it whole
// would hold 200 MB.
void MakeRunaway(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kRunaway), 0);
  ::close(fd);
}

long PeakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(StateFileBoundsTest, ARunawayStateFileIsRefusedAtOnceNamingTheFile) {
  base::TempDir dir;
  Store store(Paths{.Desired = dir.Join("guardian-state.json"),
                    .Transaction = dir.Join("update/transaction.json"),
                    .Receipt = dir.Join("update/receipt.json"),
                    .Staging = dir.Join("update/staging"),
                    .Snapshots = dir.Join("update/snapshots"),
                    .UpgradeIntent = dir.Join("upgrade-intent.json"),
                    .MaintenanceHold = dir.Join("maintenance-hold.json")});
  ASSERT_EQ(::mkdir(dir.Join("update").c_str(), 0700), 0);
  ConfigEditLock edits;
  lan::LanTrustStore trust(dir.Join("router-trust.json"), edits);
  struct Case {
    std::string file;
    std::function<base::Status()> read;
  };
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  const std::vector<Case> cases = {
      {"guardian-state.json", [&] { return status(store.LoadDesired()); }},
      {"update/transaction.json", [&] { return status(store.LoadTransaction()); }},
      {"update/receipt.json", [&] { return status(store.LoadReceipt()); }},
      {"maintenance-hold.json", [&] { return status(store.LoadMaintenanceHold(base::RealClock().Now())); }},
      {"core-process.json", [&] { return status(LoadProcessRecord(dir.Join("core-process.json"))); }},
      {"config.yaml", [&] { return status(config::ReadFile(dir.Join("config.yaml"))); }},
      {"settings.json", [&] { return status(localsettings::Load(dir.Join("settings.json"))); }},
      {"router-trust.json", [&] { return status(trust.Load()); }},
      {"throughput-history.json", [&] { return status(LoadThroughputState(dir.Join("throughput-history.json"))); }},
  };
  const long peak_before = PeakResidentKiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Join(c.file);
    MakeRunaway(path);
    const auto began = std::chrono::steady_clock::now();
    auto read = c.read();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), HasSubstr(path + ": file too large"));
    EXPECT_TRUE(base::Is(read.error(), base::ErrTooLarge));
    EXPECT_LT(took, std::chrono::milliseconds(100));
  }
  EXPECT_LT(PeakResidentKiB() - peak_before, 16 * 1024) << "no reader held the file";
}

// A runaway origins file reads as no origins (logged), as an unreadable one always did.
TEST(StateFileBoundsTest, ARunawayRuleOriginsFileReadsAsNone) {
  base::TempDir dir;
  const std::string path = dir.Join("rule-origins.json");
  MakeRunaway(path);
  const long peak_before = PeakResidentKiB();
  EXPECT_TRUE(LoadRuleOrigins(path).empty());
  EXPECT_LT(PeakResidentKiB() - peak_before, 16 * 1024);
}

}  // namespace
}  // namespace trelm::guardian
