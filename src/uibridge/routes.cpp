/*
 * Maps each method name to the builder of its call and to the parameters it declares. BuildRoutes
 * fills the table through Guardian and Native, which keep the native flag and the function pointer
 * in step, and routes hands out the one shared copy. The declared types are plain text that
 * nothing here compares with what a builder reads, so a change to a builder's parameters has to be
 * made in its row too.
 */
#include "uibridge/routes.h"

#include "uibridge/builders.h"

namespace trelm::uibridge {

namespace {

using Declared = std::map<std::string, std::string, std::less<>>;

// Sets toGuardian and leaves toNative at its null default, so a caller must look at the native
// flag before it calls through either pointer. Rows should be made with this helper or Native, not
// by hand, so that flag and pointer cannot disagree.
Route Guardian(GuardianBuilder build, Declared params = {}) {
  return Route{.params = std::move(params), .native = false, .toGuardian = build};
}

// The counterpart for native calls: toGuardian stays null. Without a second argument the route
// declares no parameters.
Route Native(NativeBuilder build, Declared params = {}) {
  return Route{.params = std::move(params), .native = true, .toNative = build};
}

// The order of the rows does not matter, since the map sorts by name. A name listed twice would
// leave a single entry and raise no error, so check for an existing row before adding one. Rows
// that share nativeNoParams differ in their name alone, so the caller has to keep the method name
// to know which action was asked for.
std::map<std::string, Route, std::less<>> BuildRoutes() {
  return {
      {"guardian.rules", Guardian(guardianRules)},
      {"guardian.status", Guardian(guardianStatus)},
      {"guardian.changeRule",
       Guardian(guardianChangeRule, {{"action", "string"},
                                     {"kind", "string"},
                                     {"pattern", "string"},
                                     {"force", "bool"},
                                     {"app", "string?"}})},
      {"guardian.changeRuleGroup", Guardian(guardianChangeRuleGroup, {{"action", "string"}, {"group", "string"}})},
      {"guardian.explain", Guardian(guardianExplain, {{"target", "string"}})},
      {"guardian.servers", Guardian(guardianServers)},
      {"guardian.serversAction", Guardian(guardianServersAction, {{"action", "string"},
                                                                  {"name", "string?"},
                                                                  {"link", "string?"},
                                                                  {"udp", "string?"},
                                                                  {"clear_udp", "bool?"},
                                                                  {"new_name", "string?"},
                                                                  {"enabled", "bool?"}})},
      {"guardian.apps", Guardian(guardianApps, {{"window", "string?"}})},
      {"guardian.appSockets", Guardian(guardianAppSockets)},
      {"guardian.doctor", Guardian(guardianDoctor)},
      {"guardian.logs", Guardian(guardianLogs, {{"lines", "int?"}})},
      {"guardian.fleet", Guardian(guardianFleet, {{"action", "string"},
                                                  {"name", "string?"},
                                                  {"refresh", "bool?"},
                                                  {"device", "string?"},
                                                  {"device_name", "string?"},
                                                  {"report", "object?"}})},
      {"native.closeWindow", Native(nativeNoParams)},
      {"native.reconnect", Native(nativeNoParams)},
      {"native.appIcon", Native(nativeAppIcon, {{"path", "string"}})},
      {"native.openDeploy", Native(nativeNoParams)},
      {"native.clipboardLink", Native(nativeNoParams)},
      {"native.openDiagnostics", Native(nativeOpenDiagnostics, {{"page", "string"}, {"highlight", "string?"}})},
      {"native.exportDiagnostics", Native(nativeNoParams)},
      {"native.deviceAdd", Native(deviceAdd, {{"for", "string?"}, {"name", "string?"}, {"ssh", "object?"}})},
      {"native.deviceRemove", Native(nativeDeviceRemove, {{"person", "string"}, {"device", "string"}})},
      {"native.qr", Native(nativeQR, {{"text", "string"}})},
      {"native.personRemove", Native(nativePersonRemove, {{"person", "string"}})},
      {"native.serversRepair", Native(nativeNoParams)},
      {"native.openReports", Native(nativeNoParams)},
      {"native.networkRate", Native(nativeNoParams)},
      {"native.openWindow", Native(nativeOpenWindow, {{"window", "string"}})},
      {"native.setProtection", Native(nativeSetProtection, {{"on", "bool"}})},
      {"native.panelState", Native(nativeNoParams)},
      {"native.quit", Native(nativeNoParams)},
      {"native.setLanguage", Native(nativeSetLanguage, {{"language", "string"}})},
      {"native.panelAction", Native(nativePanelAction, {{"action", "string"}})},
      {"native.setMenuBarItem", Native(nativeSetMenuBarItem, {{"item", "string"}, {"on", "bool"}})},
      {"native.restartApp", Native(nativeRestartApp, {{"bundle", "string"}})},
  };
}

}  // namespace

const std::map<std::string, Route, std::less<>>& routes() {
  // Built on the first call rather than at program start, so it does not depend on the order in
  // which globals are set up. The language guarantees that the initialisation runs once even when
  // several threads arrive together, and the returned reference stays good until the program's
  // static objects are destroyed.
  static const auto table = BuildRoutes();
  return table;
}

}  // namespace trelm::uibridge
