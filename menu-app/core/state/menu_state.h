// The one protection state the menu shows, decided from everything a refresh gathered, and
// the icon state drawn for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/client/status.h"
#include "core/state/protection_verdict.h"

namespace trelm::menu {

// Off is reached two ways: a status was read and its verdict is off, or the connection failed and
// stoppedDiagnosis found the service stopped.
enum class OffOrigin { guardianResponding, serviceStopped };

struct TrelmState {
  struct Connected {
    GuardianStatus status;
    std::string version;
    std::optional<std::string> dns;
    bool operator==(const Connected&) const = default;
  };
  struct Warning {
    // Either one of the fixed English messages that menuStateMessageText translates for display,
    // or text localized when it was stored, such as a stopped diagnosis's advice.
    std::string message;
    std::optional<std::string> version;
    bool operator==(const Warning&) const = default;
  };
  struct UpdateNeeded {
    std::string message;
    std::optional<std::string> version;
    bool operator==(const UpdateNeeded&) const = default;
  };
  struct SetupNeeded {
    std::string message;
    bool operator==(const SetupNeeded&) const = default;
  };
  struct Missing {
    std::string message;
    bool operator==(const Missing&) const = default;
  };
  struct NotInstalled {
    std::optional<std::string> bundleVersion;
    bool operator==(const NotInstalled&) const = default;
  };
  struct Off {
    OffOrigin origin = OffOrigin::guardianResponding;
    bool operator==(const Off&) const = default;
  };
  std::variant<Connected, Warning, UpdateNeeded, SetupNeeded, Missing, NotInstalled, Off> value;

  // Null when another case is held. The pointer aims into this object, so it must not outlive the
  // state it was taken from.
  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  bool operator==(const TrelmState&) const = default;
};

// What the Guardian answered on this refresh.
struct MenuGuardianObservation {
  struct Status {
    GuardianStatus status;
    bool operator==(const Status&) const = default;
  };
  struct Unavailable {
    StoppedEvidence evidence;
    bool operator==(const Unavailable&) const = default;
  };
  struct NotRequested {
    bool operator==(const NotRequested&) const = default;
  };
  struct Unreadable {
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<Status, Unavailable, NotRequested, Unreadable> value;
  bool operator==(const MenuGuardianObservation&) const = default;
};

struct MenuStateInput {
  std::optional<std::string> runtimeVersion;
  std::optional<std::string> bundleVersion;
  // When false, the result is NotInstalled even if the Guardian sent a healthy status.
  bool cliUsable = false;
  // The explicit value matters: a default-made variant holds its first alternative, here Status,
  // which would pass for an answer.
  MenuGuardianObservation guardian{MenuGuardianObservation::NotRequested{}};
  // While true, a Connected result keeps recoverySnapshot as given; otherwise it takes the
  // recovery inside the status.
  bool reconnectInFlight = false;
  std::optional<RecoverySnapshot> recoverySnapshot;
};

struct RepairVersions {
  std::optional<std::string> bundle;
  std::optional<std::string> runtime;
  std::optional<std::string> core;
  bool operator==(const RepairVersions&) const = default;
};

struct MenuStateResolution {
  TrelmState state;
  // May differ from the input's snapshot or be empty: an off verdict drops a running one.
  std::optional<RecoverySnapshot> recoverySnapshot;
  std::optional<RepairVersions> repairVersions;
  std::optional<OutdatedRuntimeNotice> outdatedRuntime;
  std::optional<GuardianStatus> maintenanceReport;
  bool operator==(const MenuStateResolution&) const = default;
};

enum class MenuIconState { healthy, inactive, busy, impaired };

MenuStateResolution resolveMenuState(const MenuStateInput& input);
// A toggle in flight outranks everything and gives busy. Next comes the recovery, where failed is
// impaired and a succeeded one leaves the choice to the state and the anomaly count.
MenuIconState menuIconState(const TrelmState& state, bool toggleInFlight,
                            const std::optional<RecoverySnapshot>& recoverySnapshot,
                            std::int64_t anomalyCount);

}  // namespace trelm::menu
