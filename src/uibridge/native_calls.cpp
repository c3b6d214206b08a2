// The "native." methods that take at most a few checked texts or flags.
#include "uibridge/bridge_error.h"
#include "uibridge/builders.h"
#include "uibridge/validators.h"
#include "uibridge/vocabularies.h"

namespace trelm::uibridge {

namespace {

// The call a builder answers once its parameters read.
base::Result<NativeCall> Read(const Params& p, NativeCall call) {
  // The callers have done their reads by now, so one check covers them all.
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  return call;
}

// The same, once its own check passes as well.
base::Result<NativeCall> Checked(const Params& p, bool passes, std::string_view message, NativeCall call) {
  // The read error has to come first, because passes was worked out from values that may not have
  // been read. deviceRemove without a device is thus refused for device, not for person/device.
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  if (!passes) return base::Fail(BadParams(message));
  return call;
}

}  // namespace

// Whatever comes with a method that takes nothing is not looked at.
base::Result<NativeCall> nativeNoParams(Params&) { return NativeCall{}; }

base::Result<NativeCall> nativeAppIcon(Params& p) {
  NativeCall call{.Path = p.str("path")};
  return Read(p, std::move(call));
}

base::Result<NativeCall> nativeOpenDiagnostics(Params& p) {
  NativeCall call{.Page = p.str("page")};
  // Free text, unlike page; it stays empty when not given.
  if (auto highlight = p.optStrGiven("highlight")) call.Highlight = std::move(*highlight);
  // Worked out in its own statement because the next one moves the call away, and the order in
  // which arguments are evaluated is not fixed.
  const bool known = OneOf(diagnosticsPages, call.Page);
  return Checked(p, known, "page", std::move(call));
}

base::Result<NativeCall> nativeDeviceRemove(Params& p) {
  // Braces initialise from left to right, so person is read before device.
  NativeCall call{.Person = p.str("person"), .Device = p.str("device")};
  const bool passes = argumentOK(call.Person) && argumentOK(call.Device);
  return Checked(p, passes, "person/device", std::move(call));
}

base::Result<NativeCall> nativeQR(Params& p) {
  // No check on the value: an empty text is accepted and gives a call equal to the default one.
  NativeCall call{.Text = p.str("text")};
  return Read(p, std::move(call));
}

base::Result<NativeCall> nativePersonRemove(Params& p) {
  NativeCall call{.Person = p.str("person")};
  // An empty name, a leading hyphen or a control character fails here.
  const bool passes = argumentOK(call.Person);
  return Checked(p, passes, "person", std::move(call));
}

base::Result<NativeCall> nativeOpenWindow(Params& p) {
  NativeCall call{.Window = p.str("window")};
  const bool known = OneOf(panelWindows, call.Window);
  return Checked(p, known, "window", std::move(call));
}

base::Result<NativeCall> nativeSetProtection(Params& p) {
  // A missing flag is refused and not taken as off.
  NativeCall call{.On = p.boolean("on")};
  return Read(p, std::move(call));
}

base::Result<NativeCall> nativeSetLanguage(Params& p) {
  NativeCall call{.Language = p.str("language")};
  // The match is exact: zh-Hans is listed, plain zh is refused.
  const bool known = OneOf(panelLanguages, call.Language);
  return Checked(p, known, "language", std::move(call));
}

base::Result<NativeCall> nativePanelAction(Params& p) {
  NativeCall call{.Action = p.str("action")};
  const bool known = OneOf(panelActions, call.Action);
  return Checked(p, known, "action", std::move(call));
}

base::Result<NativeCall> nativeSetMenuBarItem(Params& p) {
  NativeCall call{.Item = p.str("item")};
  // Read before the item is judged, so an unknown item without on is refused for on.
  call.On = p.boolean("on");
  const bool known = OneOf(menuBarItems, call.Item);
  return Checked(p, known, "item", std::move(call));
}

base::Result<NativeCall> nativeRestartApp(Params& p) {
  NativeCall call{.Bundle = p.str("bundle")};
  // A closing slash after .app is accepted and kept in the call.
  const bool passes = bundlePathOK(call.Bundle);
  return Checked(p, passes, "bundle", std::move(call));
}

}  // namespace trelm::uibridge
