// The one application object: the state every feature of the application shares, owned by
// the main loop. Each feature is a member function defined in the file of that feature.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "core/client/status.h"
#include "core/menu/menu_platform.h"
#include "core/menu/menu_tree.h"
#include "core/state/leak_check.h"
#include "core/state/menu_state.h"
#include "core/state/status_rows.h"
#include "core/state/toggle_text.h"
#include "core/texts/localization.h"

namespace trelm::menu {

struct ToggleInFlight {
  ToggleAction action = ToggleAction::turnOn;
  base::TimePoint startedAt;
  bool operator==(const ToggleInFlight&) const = default;
};

// The protection on/off row; its signature changes with everything it shows.
struct ProtectionSwitchRow {
  bool isOn = false;
  bool enabled = false;
  std::optional<std::string> subtitle;
  bool subtitleIsBad = false;
  bool operator==(const ProtectionSwitchRow&) const = default;
};

struct RefreshGate {
  bool inFlight = false;
  std::int64_t skipped = 0;
  bool pending = false;
};

// One configured server as the Guardian's server list reports it.
struct ServerEntry {
  std::string name;
  std::string host;
  std::int64_t port = 0;
  bool current = false;
  bool operator==(const ServerEntry&) const = default;
};
struct ServerList {
  std::optional<ServerEntry> currentServer;
  std::vector<ServerEntry> servers;
  bool operator==(const ServerList&) const = default;
};

enum class MenuCommit { unchanged, changed };

class TrelmMenuApp {
 public:
  explicit TrelmMenuApp(MenuPlatform& platform);
  TrelmMenuApp(const TrelmMenuApp&) = delete;
  TrelmMenuApp& operator=(const TrelmMenuApp&) = delete;

  MenuPlatform& platform() const { return platform_; }

  // The command-line program the application runs.
  const std::string trelmPath = "/usr/local/bin/trelm";

  std::optional<ToggleInFlight> toggleInFlight;
  std::optional<std::string> toggleFailureText;
  std::optional<QuitDisposition> pendingQuit;
  TrelmState state{TrelmState::Off{OffOrigin::guardianResponding}};
  std::optional<UpdateCheck> updateCheck;
  std::optional<base::TimePoint> updateCheckLastAttempt;
  bool updateCheckInFlight = false;
  std::optional<RecoverySnapshot> recoverySnapshot;
  bool reconnectInFlight = false;
  std::int64_t recoveryGeneration = 0;
  std::optional<RepairVersions> repairVersions;
  bool leakCheckInFlight = false;
  std::optional<GuardianStatus> maintenanceReport;  // the last status read from the Guardian
  std::optional<OutdatedRuntimeNotice> outdatedRuntime;
  RefreshGate refreshGate;
  bool menuIsOpen = false;
  bool watchLoopRunning = false;
  std::uint64_t watchGeneration = 0;
  std::optional<std::string> launchedBundleVersion;
  bool menuServersFetchInFlight = false;
  std::set<std::string> restartingApps;
  std::set<std::string> recentlyRestartedApps;
  std::optional<ServerList> lastServers;
  std::optional<std::string> switchingTo;
  std::optional<std::string> lastMenuSignature;
  std::optional<base::TimePoint> updateInFlight;
  std::optional<std::string> updateLogPath;
  std::optional<std::string> privilegedInFlight;

  // Stores every member of one refresh's resolution.
  void applyResolution(const MenuStateResolution& resolution);

  // Builds the whole menu from the current state and commits it.
  MenuCommit rebuildMenu();
  // Keeps the new tree only when its signature differs from the last one committed.
  MenuCommit commitMenu(MenuTree tree);
  const std::optional<MenuTree>& committedMenu() const { return committed_; }

  // The switch row for the current state, none for the states that show no switch.
  std::optional<ProtectionSwitchRow> protectionSwitchRow(const std::optional<std::string>& subtitle,
                                                         bool subtitleIsBad) const;
  // The status row labelled "Route" for the current state.
  std::optional<MenuRow> menuRouteRowNow() const;

  std::optional<LeakCheckOutcome> lastLeakCheck() const;
  void setLastLeakCheck(const std::optional<LeakCheckOutcome>& outcome);

  MenuLanguageChoice currentMenuLanguageChoice() const;
  // "Follow System", "English", "简体中文", the choice in force checked.
  std::vector<MenuNode> languageMenu() const;
  // The action of the Language submenu's items: a raw choice value, anything else ignored.
  void chooseMenuLanguage(const std::string& representedObject);
  void applyMenuLanguageChoice(MenuLanguageChoice choice);

 private:
  MenuPlatform& platform_;
  std::optional<MenuTree> committed_;
};

}  // namespace trelm::menu
