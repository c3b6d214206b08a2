// The table itself: its methods and the parameters each declares, and that the family of a
// method decides which kind of call it builds.
#include "uibridge/routes.h"

#include <gtest/gtest.h>

#include "uibridge/testing.h"

namespace trelm::uibridge {
namespace {

// Writes a route on one line, as in "guardian.explain(target:string)", so that a mismatch in the
// list reads as plain text.
std::string Declaration(const std::string& name, const Route& route) {
  std::string out = name + "(";
  // The last character decides the separator: right after the opening bracket there is none, and
  // after a type such as "string" or "bool?" a comma goes in.
  for (const auto& [param, type] : route.params) out += (out.back() == '(' ? "" : ",") + param + ":" + type;
  return out + ")";
}

// Pins the whole table, so adding, renaming or retyping a parameter or method must be matched
// here. Both maps iterate in byte order of their keys, and the list has to follow that order, not
// the order of the rows in BuildRoutes: "appSockets" comes before "apps" because "S" sorts before
// "s".
TEST(RoutesTest, TheMethodsAndTheirDeclaredParameters) {
  std::vector<std::string> declared;
  for (const auto& [name, route] : routes()) declared.push_back(Declaration(name, route));
  EXPECT_EQ(declared, (std::vector<std::string>{
                          "guardian.appSockets()",
                          "guardian.apps(window:string?)",
                          "guardian.changeRule(action:string,app:string?,force:bool,kind:string,pattern:string)",
                          "guardian.changeRuleGroup(action:string,group:string)",
                          "guardian.doctor()",
                          "guardian.explain(target:string)",
                          "guardian.fleet(action:string,device:string?,device_name:string?,name:string?,"
                          "refresh:bool?,report:object?)",
                          "guardian.logs(lines:int?)",
                          "guardian.rules()",
                          "guardian.servers()",
                          "guardian.serversAction(action:string,clear_udp:bool?,enabled:bool?,link:string?,"
                          "name:string?,new_name:string?,udp:string?)",
                          "guardian.status()",
                          "native.appIcon(path:string)",
                          "native.clipboardLink()",
                          "native.closeWindow()",
                          "native.deviceAdd(for:string?,name:string?,ssh:object?)",
                          "native.deviceRemove(device:string,person:string)",
                          "native.exportDiagnostics()",
                          "native.networkRate()",
                          "native.openDeploy()",
                          "native.openDiagnostics(highlight:string?,page:string)",
                          "native.openReports()",
                          "native.openWindow(window:string)",
                          "native.panelAction(action:string)",
                          "native.panelState()",
                          "native.personRemove(person:string)",
                          "native.qr(text:string)",
                          "native.quit()",
                          "native.reconnect()",
                          "native.restartApp(bundle:string)",
                          "native.serversRepair()",
                          "native.setLanguage(language:string)",
                          "native.setMenuBarItem(item:string,on:bool)",
                          "native.setProtection(on:bool)",
                      }));
}

// Checks the name's prefix, the native flag and both pointers against each other, so each route
// has exactly one builder and it is the one its flag promises.
TEST(RoutesTest, TheFamilyDecidesTheBuilder) {
  for (const auto& [name, route] : routes()) {
    const bool native = name.starts_with("native.");
    // Without this check a name with a mistyped prefix would pass the rest as a guardian method,
    // since native would simply be false.
    EXPECT_TRUE(native || name.starts_with("guardian.")) << name;
    EXPECT_EQ(route.native, native) << name;
    EXPECT_EQ(route.toNative != nullptr, native) << name;
    EXPECT_EQ(route.toGuardian != nullptr, !native) << name;
  }
}

TEST(RoutesTest, MethodsWithoutParametersIgnoreWhateverComes) {
  // These are names that other methods declare, some with the wrong type: "action" is a number and
  // "on" a string. A builder that wrongly read one of those as declared would refuse the call.
  const std::string junk = "{\"action\":5,\"on\":\"x\",\"lines\":-1,\"window\":\"no\"}";
  for (const auto& [name, route] : routes()) {
    if (!route.params.empty()) continue;
    if (route.native) {
      // Equality with a default NativeCall shows that nothing from the junk got into the call.
      EXPECT_EQ(CallNative(name, junk).value(), NativeCall{}) << name;
      continue;
    }
    const auto call = CallGuardian(name, junk);
    // Stops the test here on a refusal, because the lines below read through call.
    ASSERT_TRUE(call) << name;
    // A guardian method without parameters has to be a plain read: GET, no body and no change of
    // settings.
    EXPECT_EQ(call->method, "GET") << name;
    EXPECT_EQ(call->body, "") << name;
    EXPECT_FALSE(call->changesSettings) << name;
  }
}

}  // namespace
}  // namespace trelm::uibridge
