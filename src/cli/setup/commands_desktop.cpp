// The menu's phone link and the commands of the other desktop platforms: the Linux panel, the
// Windows tray and start-at-boot switch.
#include "cli/setup/commands_desktop.h"

#include <string_view>

#include "cli/setup/panel.h"
#include "cli/setup/phone_link.h"
#include "cli/shared/flag_builders.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

base::Status failWith(std::string_view message) {
  return base::Fail(base::Error(std::string(message)));
}

// The phone link reads the system configuration, whatever --config other commands take.
constexpr std::string_view kSystemConfigPath = "/etc/trelm/config.yaml";

// Prints either one link or, with --json, the list of servers. Both come from the same bytes, read
// once before the choice, so a config that cannot be read gives the same error either way. Output
// is written only after the parsing has succeeded.
base::Status phoneLinkAction(Invocation& inv) {
  auto bytes = readPhoneConfig(std::string(kSystemConfigPath));
  if (!bytes) return base::Fail(bytes.error());
  if (inv.Bool("json")) {
    auto servers = phoneServersFromConfig(*bytes);
    if (!servers) return base::Fail(servers.error());
    inv.out() << phoneServerListJSON(*servers);
    return base::Ok();
  }
  auto link = phoneLinkFromConfig(*bytes);
  if (!link) return base::Fail(link.error());
  inv.out() << *link << "\n";
  return base::Ok();
}

base::Status panelAction(Invocation& inv) {
  // The words go on unchecked; runPanel refuses an unknown window or more than one word.
  auto opened = runPanel(inv.Args(), defaultPanelDeps(std::string(platform::kOS)));
  // Rebuilt as an ExitCodeError with code 1, which keeps the message but none of the details
  // attached to the first error.
  if (!opened) return base::Fail(ExitCodeError(opened.error().message(), 1));
  return base::Ok();
}

}  // namespace

// Hidden because the menu calls it. The action looks the flag up by the name "json", so the two
// spellings have to stay the same.
Command phoneLinkCommand() {
  return Command{
      .word = "phone-link",
      .usage = "print the current server's link for the iPhone app (used by the menu's Add to "
               "iPhone)",
      .hidden = true,
      .flags = {BoolFlag("json", "list every server, for the menu to choose from and encode")},
      .action = phoneLinkAction,
  };
}

// The window names in the args and description texts are written out by hand. When panelWindows in
// panel.h changes, change them here too, since runPanel checks against that list and not these
// texts.
Command panelCommand() {
  return Command{
      .word = "panel",
      .usage = "open the trelm panel window on a Linux desktop (for GNOME without the "
               "AppIndicator extension, where the tray icon does not show)",
      .args = "[rules|servers|apps|checks|devices]",
      .arguments = Arguments::kAny,
      .description =
          "Opens the same card panel the tray icon opens, or one window: rules, servers, apps, "
          "checks or devices.\nThe window comes from trelm-tray, which ships in the trelm-tray "
          "package for Linux desktops; run this as yourself, not with sudo.",
      .category = "Linux desktop",
      .action = panelAction,
  };
}

// The action looks at no platform: wherever this entry is registered, running it ends in the
// message below.
Command trayCommand() {
  return Command{
      .word = "tray",
      .usage = "start the system tray (Windows; click the icon to connect, disconnect, "
               "configure, or see status)",
      .category = "Windows only",
      .action = [](Invocation&) { return failWith("trelm tray is only supported on Windows"); },
  };
}

// Any arguments and both hidden flags are declared so that a call such as "trelm autostart on
// --tray-only" gets as far as the action and its message about Windows, not a complaint about the
// command line.
Command autostartCommand() {
  return Command{
      .word = "autostart",
      .usage = "start-at-boot switch (Windows; on|off|status)",
      .args = "on|off|status",
      .arguments = Arguments::kAny,
      .category = "Windows only",
      .flags = {Hidden(BoolFlag("service-only", "")), Hidden(BoolFlag("tray-only", ""))},
      .action =
          [](Invocation&) {
            return failWith("trelm autostart is only supported on Windows for now");
          },
  };
}

}  // namespace trelm::cli
