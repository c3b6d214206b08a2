/*
 * Chooses the steps of an application upgrade from three facts about the Mac, and supplies the
 * line logged for a step and the text shown when one fails. The texts depend on the step because
 * each one leaves the network and the installed files in a different state. The two functions at
 * the end settle which bundle to install from, either derived from the running program's path or
 * given by the user and checked on disk.
 */
#include "cli/update/upgrade_plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/system_error.h"

namespace trelm::cli {

// The order of the tests matters: a running Guardian decides before configUsable is looked at. For
// example, running with protection not desired gives stop, install, restart, whether or not the
// configuration is usable.
std::vector<upgradeStep> chooseUpgradePlan(bool guardianRunning, bool desiredOn,
                                           bool configUsable) {
  using enum upgradeStep;
  // Protection is wanted throughout, so the barrier goes up before the old service stops and the
  // hand-over comes last.
  if (guardianRunning && desiredOn) {
    return {kBarrierUp, kStopGuardianBehindBarrier, kInstallFiles, kStartGuardianBehindBarrier,
            kHandOver};
  }
  if (guardianRunning) return {kStopProtection, kInstallFiles, kRestartGuardian};
  if (configUsable) return {kInstallFiles, kEnableGuardian};
  return {kInstallFiles};
}

std::string_view upgradeStepLine(upgradeStep step) {
  switch (step) {
    case upgradeStep::kStopProtection:
      return "• Stopping protection (the network goes back to direct for now)";
    case upgradeStep::kInstallFiles:
      return "• Installing the new version's files";
    case upgradeStep::kRestartGuardian:
      return "• Restarting the protection service (so the new version takes effect)";
    case upgradeStep::kEnableGuardian:
      return "• Starting the protection service (protection itself stays off)";
    case upgradeStep::kBarrierUp:
      return "• Blocking all traffic while protection restarts (nothing leaves unprotected)";
    case upgradeStep::kStopGuardianBehindBarrier:
      return "• Stopping the old protection service";
    case upgradeStep::kStartGuardianBehindBarrier:
      return "• Starting the new protection service";
    case upgradeStep::kHandOver:
      return "• Handing over to the new version and restoring protection";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that warns
  // about unhandled enumerators can point out a step added without a line.
  return "";
}

// Steps with a case of their own get a fixed account of the network; networkRestored is consulted
// only for the others, such as a failed install of the files.
std::string upgradeFailureMessageWithNetwork(upgradeStep step, const base::Error& cause,
                                             bool networkRestored) {
  const std::string& why = cause.message();
  switch (step) {
    case upgradeStep::kStopProtection:
      return fmt::format(
          "stopping protection did not finish every step: {}\nthe new version's files are not "
          "installed (the upgrade never started), but protection was stopped, and whether the "
          "network is back has not been confirmed — open any web page to check; if it is still "
          "not working, run sudo trelm uninstall (it keeps /etc/trelm), then install again.",
          why);
    case upgradeStep::kEnableGuardian:
      return fmt::format(
          "the new version's files are installed, but the protection service did not start: "
          "{}\nThe network is unaffected (it has been direct all along, since protection was "
          "never on). The switch in the menu bar will not work for now — trelm up turns "
          "protection on and brings the service up with it; if that still fails, see sudo tail "
          "-50 /var/log/trelm-guard.err.log.",
          why);
    case upgradeStep::kBarrierUp:
      return fmt::format(
          "the upgrade did not start: {}\nThis run changed nothing. If the network is down "
          "because an earlier attempt stopped partway, run the upgrade again once the cause is "
          "fixed, or run trelm down to get the network back without protection.",
          why);
    default:
      break;
  }
  // The two remaining texts differ in what they may promise: direct access is stated as working
  // only when the caller says it was restored.
  if (networkRestored) {
    return fmt::format(
        "the upgrade did not finish: {}\nThe network still works (direct, unprotected). If it "
        "keeps failing, run sudo trelm uninstall, then install again.",
        why);
  }
  return fmt::format(
      "the upgrade did not finish: {}\nstopping protection went through the forced teardown, "
      "so whether the network is back has not been confirmed — open any web page to check. If "
      "it is not, run sudo trelm uninstall, then install again.",
      why);
}

base::Result<std::string> bundleRootFromExecutable(std::string_view executable) {
  constexpr std::string_view kMarker = "/Trelm.app/Contents/Resources/";
  const std::size_t at = executable.find(kMarker);
  if (at == std::string_view::npos) {
    return base::Fail(base::Errorf(
        "executable {} is not inside a Trelm.app bundle; pass --app-source",
        base::Quote(base::CutForMessage(executable))));
  }
  // Cuts at the first marker and keeps the bundle's name: for
  // /Applications/Trelm.app/Contents/Resources/trelm-cli the marker is at 13, and 13 + 10
  // characters give /Applications/Trelm.app.
  return std::string(executable.substr(0, at + std::string_view("/Trelm.app").size()));
}

base::Status checkAppSource(std::string_view path) {
  const std::string shown = base::Quote(base::CutForMessage(path));
  if (!path.starts_with('/')) {
    return base::Fail(base::Errorf("--app-source must be an absolute path, not {}", shown));
  }
  const std::string given(path);
  // A trailing slash is refused here too, since the filename of /x/Trelm.app/ is empty. That
  // matters for the link check below: lstat would follow a link whose path ends in a slash.
  if (std::filesystem::path(given).filename() != "Trelm.app") {
    return base::Fail(base::Errorf("--app-source must name a Trelm.app bundle, not {}", shown));
  }
  struct stat st{};
  if (::lstat(given.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("--app-source {}: {}", shown, base::ErrnoError(errno)));
  }
  // Tested before the folder check, because lstat describes the link itself and the user would
  // otherwise only read that it is not a folder.
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::Errorf("--app-source {} is a symbolic link; pass the bundle it points to", shown));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("--app-source {} is not a folder", shown));
  return base::Ok();
}

}  // namespace trelm::cli
