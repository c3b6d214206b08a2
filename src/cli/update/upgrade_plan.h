// The application install's upgrade: which of the fixed plans a Mac needs, the run of its
// steps over replaceable actions, and the failure texts, each of which says what state the
// network is left in and what to run next.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/guardian/lifecycle.h"

namespace trelm::cli {

// The numbers are what the plans list and what the failure texts depend on.
enum class upgradeStep {
  kStopProtection = 0,
  kInstallFiles = 1,
  kRestartGuardian = 2,
  kEnableGuardian = 3,
  kBarrierUp = 4,
  kStopGuardianBehindBarrier = 5,
  kStartGuardianBehindBarrier = 6,
  kHandOver = 7,
};

// The plan for the facts read before anything changes.
std::vector<upgradeStep> chooseUpgradePlan(bool guardianRunning, bool desiredOn,
                                           bool configUsable);

// The "• ..." line logged before the step runs.
std::string_view upgradeStepLine(upgradeStep step);

// The error of a failed step while the barrier is not up.
std::string upgradeFailureMessageWithNetwork(upgradeStep step, const base::Error& cause,
                                             bool networkRestored);

// The bundle path up to and including "/Trelm.app" of a program inside its Resources.
base::Result<std::string> bundleRootFromExecutable(std::string_view executable);

// The bundle to install from, checked before any step of a plan runs: an absolute path whose
// last name is "Trelm.app", a folder itself and not a link to one (what a link points at can
// change between the checks and the copy).
base::Status checkAppSource(std::string_view path);

struct upgradeFiles {
  std::string version;
  std::string appPath;
  std::string runtimeExecutable;
};

// Every step and question the run works with. An absent configUsable counts as "not
// usable"; an absent barrier step refuses a plan that needs it before anything changes.
struct upgradeIO {
  std::function<base::Result<bool>()> guardianRunning;
  std::function<bool()> loadDesiredOn;
  std::function<base::Result<bool>(std::string_view question)> confirm;
  std::function<guardianDownOutcome()> stopProtection;
  std::function<base::Result<upgradeFiles>()> installFiles;
  std::function<base::Status()> restartGuardian;
  std::function<base::Status()> enableGuardian;
  std::function<base::Status()> barrierUp;
  std::function<base::Status()> stopGuardianBehindBarrier;
  std::function<base::Status()> startGuardianBehindBarrier;
  std::function<base::Status()> handOver;
  std::function<bool()> configUsable;
  std::function<void(std::string_view line)> log;
};

struct upgradeOutcome {
  std::optional<upgradeFiles> Files;
  bool Cancelled = false;
  bool ProtectionRestored = false;
  std::optional<guardianDownResult> Down;
  bool ForcedTeardown = false;
};

// The outcome gathered so far is kept also when the run failed.
struct upgradeRun {
  upgradeOutcome outcome;
  base::Status error = base::Ok();
};

upgradeRun runUpgrade(bool assumeYes, const upgradeIO& io);

}  // namespace trelm::cli
