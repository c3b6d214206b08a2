// The builders the method table points at, one per method; each reads its parameters, checks
// them and builds its call, or refuses with BadParams and builds nothing.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_value.h"
#include "uibridge/calls.h"
#include "uibridge/params.h"

namespace trelm::uibridge {

GuardianCall get(std::string path, base::Duration timeout = base::Duration{0});
// The body encoded as JSON; an encoding failure is returned as it is.
base::Result<GuardianCall> post(std::string path, const base::json::Value& body, base::Duration timeout,
                                bool changesSettings);

// An optional text read as the empty text when it was not given.
inline std::string OrEmpty(std::optional<std::string> text) { return text ? std::move(*text) : std::string(); }

base::Result<GuardianCall> guardianRules(Params& p);
base::Result<GuardianCall> guardianStatus(Params& p);
base::Result<GuardianCall> guardianChangeRule(Params& p);
base::Result<GuardianCall> guardianChangeRuleGroup(Params& p);
base::Result<GuardianCall> guardianExplain(Params& p);
base::Result<GuardianCall> guardianServers(Params& p);
base::Result<GuardianCall> guardianServersAction(Params& p);
base::Result<GuardianCall> guardianApps(Params& p);
base::Result<GuardianCall> guardianAppSockets(Params& p);
base::Result<GuardianCall> guardianDoctor(Params& p);
base::Result<GuardianCall> guardianLogs(Params& p);
base::Result<GuardianCall> guardianFleet(Params& p);

base::Result<NativeCall> nativeNoParams(Params& p);
base::Result<NativeCall> nativeAppIcon(Params& p);
base::Result<NativeCall> nativeOpenDiagnostics(Params& p);
base::Result<NativeCall> deviceAdd(Params& p);
base::Result<NativeCall> nativeDeviceRemove(Params& p);
base::Result<NativeCall> nativeQR(Params& p);
base::Result<NativeCall> nativePersonRemove(Params& p);
base::Result<NativeCall> nativeOpenWindow(Params& p);
base::Result<NativeCall> nativeSetProtection(Params& p);
base::Result<NativeCall> nativeSetLanguage(Params& p);
base::Result<NativeCall> nativePanelAction(Params& p);
base::Result<NativeCall> nativeSetMenuBarItem(Params& p);
base::Result<NativeCall> nativeRestartApp(Params& p);

}  // namespace trelm::uibridge
