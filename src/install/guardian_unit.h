// The Guardian's launchd unit: its property list with owner and mode, its log files, and the
// launchctl plans that start and unload it. launchd owns the job once it is bootstrapped: it
// starts the Guardian at boot and again whenever it exits.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/launchd_control.h"

namespace trelm::install {

inline constexpr std::string_view kGuardianLabel = "com.orvane.trelm.guard";
inline constexpr std::string_view kGuardianPlistPath =
    "/Library/LaunchDaemons/com.orvane.trelm.guard.plist";
inline constexpr std::string_view kGuardianServiceTarget = "system/com.orvane.trelm.guard";
inline constexpr std::string_view kGuardianReadySocket = "/var/run/trelm/guardian.sock";
inline constexpr std::string_view kRuntimeRoot = "/Library/Application Support/trelm/runtime";
inline constexpr std::string_view kLegacyExecutable = "/usr/local/bin/trelm";
// What the Guardian's unit starts: the command on the PATH. In the runtime layout that is the
// launcher, which runs the current version, or while an unfinished update ends on the version
// it came from, that version: a new version that cannot run is then never what launchd keeps
// restarting.
inline std::string GuardianUnitExecutable() { return std::string(kLegacyExecutable); }
inline constexpr std::string_view kGuardianListenDNS = "127.0.0.1:53";

// The Guardian's standard output log, its standard error log and the Core's log, in that order.
std::vector<std::string> GuardianLogPaths();

// Character data of an XML text: markup characters as entities, tab, line feed and carriage
// return as character references, anything not valid in XML (or not UTF-8) as U+FFFD.
std::string writeXMLEscaped(std::string_view text);

// The first four lines of every property list the install writes.
inline constexpr std::string_view kPlistPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";

std::string GuardianPlistText(std::string_view executable, std::string_view config_path);

using changeOwnerFunc = std::function<base::Status(const std::string& path, int uid, int gid)>;
using restrictFunc = std::function<base::Status(const std::string& path)>;

// Replaces the property list at `path` atomically with mode 0644, owned by root:wheel.
base::Status writeGuardianUnitAt(const std::string& path, std::string_view executable,
                                 std::string_view config_path, const changeOwnerFunc& chown);
// Creates each log file when missing (existing text is kept) and restricts it.
base::Status secureGuardianLogsAt(const std::vector<std::string>& paths,
                                  const restrictFunc& restrict);

base::Status WriteGuardianUnit(std::string_view executable, std::string_view config_path);
base::Status SecureGuardianLogs();
bool GuardianInstalled();
// Whether launchd has the Guardian's job loaded.
base::Result<bool> GuardianLoaded(const base::Context& ctx);
// The same, false when launchd cannot be asked.
bool GuardianActive();
// The executable a Guardian unit starts: the current runtime's, else the legacy layout's.
std::string GuardianExecutable();
// A connection to the Guardian's socket opens within 200 ms.
bool guardianSocketReachable();

// The launchctl commands that bring the Guardian up from what launchd has now.
std::vector<std::vector<std::string>> guardianEnableCommands(bool loaded, bool ready);

using readinessProbe = std::function<bool()>;

base::Status enableGuardianWithControl(const base::Context& ctx, guardianLaunchdControl& control,
                                       const std::string& plist_path, const readinessProbe& ready);
base::Status EnableGuardianWithProbe(const readinessProbe& ready);
base::Status EnableGuardian();

using waitFunc = std::function<void(const base::Context&)>;

base::Status bootoutGuardianWithControlAndWait(const base::Context& ctx,
                                               guardianLaunchdControl& control,
                                               const waitFunc& wait);
// Unloads the Guardian's job and waits (at most 3 s) for launchd to let it go.
base::Status BootoutGuardian(const base::Context& ctx);

}  // namespace trelm::install
