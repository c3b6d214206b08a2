// The "native." methods: the fields each fills for the menu-bar application, and the
// parameter each refusal names.
#include <gtest/gtest.h>

#include "uibridge/testing.h"

namespace trelm::uibridge {
namespace {

using Targets = std::map<std::string, std::string>;

// A case leaves the other fields at their defaults and the comparison covers them all, so a
// builder that fills a stray field fails. Method is among them and stays empty.
TEST(NativeMethodsTest, EachFillsOnlyItsOwnFields) {
  struct Case {
    std::string method, params;
    NativeCall want;
  };
  // The space inside and the slash at the end are both accepted, and the path is passed on
  // unchanged.
  const std::string bundle = "/Applications/My Apps/trelm.app/";
  // For ssh, absent and empty differ: no member leaves SSH unset, while an empty object gives an
  // empty map. An empty for equals one not given, and on false matches the default, so the
  // menu-bar case names just Item. quit accepts path 5 because it reads no parameters.
  for (const Case& c : std::vector<Case>{
           {"native.quit", "{\"now\":true,\"path\":5}", {}},
           {"native.reconnect", "{}", {}},
           {"native.appIcon", "{\"path\":\"/Applications/Mail.app\"}", {.Path = "/Applications/Mail.app"}},
           {"native.openDiagnostics", "{\"page\":\"logs\",\"highlight\":\"dns\"}", {.Page = "logs", .Highlight = "dns"}},
           {"native.openDiagnostics", "{\"page\":\"checks\"}", {.Page = "checks"}},
           {"native.deviceAdd", "{}", {}},
           {"native.deviceAdd", "{\"name\":\"Ana Lima\",\"for\":\"Ana\",\"ssh\":{}}",
            {.For = "Ana", .Name = "Ana Lima", .SSH = Targets{}}},
           {"native.deviceAdd", "{\"for\":\"\",\"ssh\":{\"tokyo\":\"203.0.113.7\",\"osaka\":\"root@osaka:2222\"}}",
            {.SSH = Targets{{"tokyo", "203.0.113.7"}, {"osaka", "root@osaka:2222"}}}},
           {"native.deviceRemove", "{\"person\":\"Ana\",\"device\":\"d1\"}", {.Person = "Ana", .Device = "d1"}},
           {"native.qr", "{\"text\":\"\"}", {}},
           {"native.qr", "{\"text\":\"trelm://join\"}", {.Text = "trelm://join"}},
           {"native.personRemove", "{\"person\":\"Bo\"}", {.Person = "Bo"}},
           {"native.openWindow", "{\"window\":\"apps\"}", {.Window = "apps"}},
           {"native.setProtection", "{\"on\":true}", {.On = true}},
           {"native.setLanguage", "{\"language\":\"zh-Hans\"}", {.Language = "zh-Hans"}},
           {"native.panelAction", "{\"action\":\"checkLeaks\"}", {.Action = "checkLeaks"}},
           {"native.setMenuBarItem", "{\"item\":\"ping\",\"on\":false}", {.Item = "ping"}},
           {"native.restartApp", "{\"bundle\":\"" + bundle + "\"}", {.Bundle = bundle}},
       }) {
    const auto call = CallNative(c.method, c.params);
    // The result is dereferenced next, so a refusal ends the whole test.
    ASSERT_TRUE(call) << c.method << " " << c.params << ": " << call.error().message();
    EXPECT_EQ(*call, c.want) << c.method << " " << c.params;
  }
}

// A parameter that cannot be read is reported before a value check: deviceRemove without device
// names device, while an empty device names the joint check person/device. In the same way, for 1
// with name -x names for.
TEST(NativeMethodsTest, RefusalsNameTheParameterOrTheCheck) {
  struct Case {
    std::string method, params, refusal;
  };
  // 256 characters with nothing else wrong, so the length alone must refuse it.
  const std::string long_target = "\"" + std::string(256, 'h') + "\"";
  // 1 + 4092 + 4 = 4097 characters. It starts with a slash and ends in .app, so here too only the
  // length is at fault.
  const std::string long_bundle = "\"/" + std::string(4092, 'a') + ".app\"";
  for (const Case& c : std::vector<Case>{
           {"native.appIcon", "{}", "path"},
           {"native.openDiagnostics", "{\"page\":\"stats\"}", "page"},
           {"native.openDiagnostics", "{\"page\":\"logs\",\"highlight\":3}", "highlight"},
           {"native.deviceAdd", "{\"for\":\"-Ana\"}", "for"},
           {"native.deviceAdd", "{\"for\":\"Ana\\n\"}", "for"},
           {"native.deviceAdd", "{\"name\":\"-x\"}", "name"},
           {"native.deviceAdd", "{\"for\":1,\"name\":\"-x\"}", "for"},
           {"native.deviceAdd", "{\"ssh\":[]}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"a=b\":\"host\"}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"-tokyo\":\"host\"}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"\":\"host\"}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"tokyo\":\"-oProxyCommand=x\"}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"tokyo\":\"root@host x\"}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"tokyo\":" + long_target + "}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"tokyo\":22}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"tokyo\":null}}", "ssh"},
           {"native.deviceAdd", "{\"ssh\":{\"osaka\":\"ok\",\"tokyo\":\"\"}}", "ssh"},
           {"native.deviceRemove", "{\"person\":\"Ana\",\"device\":\"\"}", "person/device"},
           {"native.deviceRemove", "{\"person\":\"-Ana\",\"device\":\"d1\"}", "person/device"},
           {"native.deviceRemove", "{\"person\":\"Ana\"}", "device"},
           {"native.qr", "{\"text\":5}", "text"},
           {"native.personRemove", "{\"person\":\"\"}", "person"},
           {"native.personRemove", "{\"person\":\"a\\u0007\"}", "person"},
           {"native.openWindow", "{\"window\":\"Rules\"}", "window"},
           {"native.setProtection", "{}", "on"},
           {"native.setProtection", "{\"on\":\"true\"}", "on"},
           {"native.setLanguage", "{\"language\":\"zh\"}", "language"},
           {"native.panelAction", "{\"action\":\"reboot\"}", "action"},
           {"native.setMenuBarItem", "{\"item\":\"clock\",\"on\":true}", "item"},
           {"native.setMenuBarItem", "{\"item\":\"clock\"}", "on"},
           {"native.restartApp", "{\"bundle\":\"Applications/trelm.app\"}", "bundle"},
           {"native.restartApp", "{\"bundle\":\"/Applications/trelm.APP\"}", "bundle"},
           {"native.restartApp", "{\"bundle\":\"/Applications/trelm.app/Contents\"}", "bundle"},
           {"native.restartApp", "{\"bundle\":" + long_bundle + "}", "bundle"},
       }) {
    // EXPECT lets the table run on, and the message tells which case failed.
    EXPECT_EQ(Refusal(CallNative(c.method, c.params)), "bad_params: " + c.refusal) << c.method << " " << c.params;
  }
}

}  // namespace
}  // namespace trelm::uibridge
