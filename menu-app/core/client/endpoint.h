// The closed list of what the application asks of the Guardian, and for each case the HTTP
// method, path, body, time-out and the status a good answer carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json_value.h"
#include "core/client/transport.h"

namespace trelm::menu {

// The body of a fleet action: "action" always, the texts only when non-empty, "refresh" only
// when set, "report" (the report draft, encoded by its own record) only when present.
struct FleetRequest {
  std::string action;
  std::string name;  // also the report id for reading and deleting a report
  std::string device;
  std::string deviceName;
  bool refresh = false;
  std::optional<base::json::RawJson> report;
};

struct GuardianEndpoint {
  struct ChangeRule {
    std::string action, kind, pattern;
    bool force = false;
    std::optional<std::string> app;
  };
  struct ChangeRuleGroup {
    std::string action, group;
  };
  struct SwitchServer {
    std::string name;
  };
  struct AddServer {
    std::string name, link, udp;
  };
  struct RemoveServer {
    std::string name;
  };
  struct ReplaceServer {
    std::string name, link, udp;
    bool clearUDP = false;
  };
  struct RenameServer {
    std::string name, newName;
  };
  struct SetServersAutoSwitch {
    bool enabled = false;
  };
  struct StatusWatch {
    std::uint64_t generation = 0;
  };
  struct Explain {
    std::string target;
  };
  struct Logs {
    std::int64_t lines = 0;
  };
  struct Fleet {
    FleetRequest request;
  };
  struct RequestRecovery {};
  struct CurrentRecovery {};
  struct TurnOn {};
  struct TurnOff {};
  struct Status {};
  struct UpdateCheck {};
  struct ListRules {};
  struct ListServers {};
  struct ProbeServers {};
  struct AppTraffic {};
  struct AppTrafficAppsWindow {};
  struct AppSockets {};
  struct Doctor {};

  // The cases in their fixed order.
  using Case = std::variant<ChangeRule, ChangeRuleGroup, SwitchServer, AddServer, RemoveServer,
                            ReplaceServer, RenameServer, SetServersAutoSwitch, StatusWatch, Explain,
                            Logs, Fleet, RequestRecovery, CurrentRecovery, TurnOn, TurnOff, Status,
                            UpdateCheck, ListRules, ListServers, ProbeServers, AppTraffic,
                            AppTrafficAppsWindow, AppSockets, Doctor>;

  template <typename T>
    requires std::is_constructible_v<Case, T&&>
  GuardianEndpoint(T&& value) : value(std::forward<T>(value)) {}

  Case value;
};

GuardianRequestParts guardianRequestParts(const GuardianEndpoint& endpoint);

// Seconds the whole exchange may take.
double guardianTimeout(const GuardianEndpoint& endpoint);

// 202 for a recovery request, 200 for everything else.
int guardianExpectedStatus(const GuardianEndpoint& endpoint);

// The target of an explanation, percent-encoded: ASCII letters, digits and . - _ : [ ] stay,
// every other byte of its UTF-8 becomes %XX; text that is not UTF-8 gives the empty text.
std::string explainQueryValue(std::string_view target);

// The body of a server replacement.
std::string replaceServerPayload(std::string_view name, std::string_view link, std::string_view udp,
                                 bool clear_udp);

}  // namespace trelm::menu
