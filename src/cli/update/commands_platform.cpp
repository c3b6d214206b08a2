// Update and install, the menu's phone link, and the commands of the other desktop platforms.
#include <string_view>

#include "cli/app_install.h"
#include "cli/commands.h"
#include "cli/flag_builders.h"
#include "cli/panel.h"
#include "cli/phone_link.h"
#include "cli/unavailable.h"
#include "cli/update_action.h"
#include "platform/os.h"

namespace trelm::cli {
namespace {

base::Status failWith(std::string_view message) {
  return base::Fail(base::Error(std::string(message)));
}

// The phone link reads the system configuration, whatever --config other commands take.
constexpr std::string_view kSystemConfigPath = "/etc/trelm/config.yaml";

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
  auto opened = runPanel(inv.Args(), defaultPanelDeps(std::string(platform::kOS)));
  if (!opened) return base::Fail(ExitCodeError(opened.error().message(), 1));
  return base::Ok();
}

base::Status updateCommandAction(Invocation& inv) {
  const updateFlags flags{.check = inv.Bool("check"),
                          .json = inv.Bool("json"),
                          .package = inv.Bool("package"),
                          .force = inv.Bool("force"),
                          .package_file = inv.String("package-file"),
                          .auto_setting = inv.String("auto"),
                          .auto_run = inv.Bool("auto-run"),
                          .resume = inv.Bool("resume")};
  return updateAction(inv.context(), flags, defaultUpdateDeps(), inv.out());
}

}  // namespace

Command updateCommand() {
  return Command{
      .word = "update",
      .usage = "update trelm to the latest release (SHA256-verified, atomic replace, protection "
               "is not interrupted)",
      .flags =
          {
              BoolFlag("check", "only check whether a new version exists, do not download or "
                                "install"),
              BoolFlag("json", "print machine-readable update state"),
              Hidden(BoolFlag("package",
                              "deprecated (an error under the legacy layout; ignored under the "
                              "unified layout, which behaves as if the default path were given)")),
              Hidden(TextFlag("package-file", "",
                              "unified layout: path to an already-downloaded package file, "
                              "skipping the download and the manifest query (for rehearsals on "
                              "real hardware)")),
              BoolFlag("force", "download and install the latest version even if this is "
                                "already it (or a dev build)"),
              TextFlag("auto", "", "automatic updates on Linux and Windows: on, off, or status"),
              Hidden(BoolFlag("auto-run",
                              "internal: the update the trelm Guardian starts on its own (rolls "
                              "back if the new version does not come up)")),
              Hidden(BoolFlag("resume",
                              "internal: with --auto-run, finish an update whose updater was "
                              "interrupted after swapping the binary")),
              Hidden(TextFlag("owner-sid", "",
                              "Windows: the account that owns trelm (the tray passes the "
                              "signed-in user)")),
          },
      .action = updateCommandAction,
  };
}

Command appInstallCommand() {
  return Command{
      .word = "app-install",
      .usage = "install the unified runtime / CLI bridge / Guardian from Trelm.app (macOS, root)",
      .hidden = true,
      .flags =
          {
              TextFlag("app-source", "",
                       "path to the source Trelm.app (derived from this binary's own location "
                       "by default)"),
              TextFlag("config", "/etc/trelm/config.yaml", "Guardian config path"),
              BoolFlag("yes",
                       "skip the upgrade confirmation (required for non-interactive callers; if "
                       "trelm is already installed this stops and restarts protection)"),
          },
      .action = appInstallAction,
  };
}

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

Command trayCommand() {
  return Command{
      .word = "tray",
      .usage = "start the system tray (Windows; click the icon to connect, disconnect, "
               "configure, or see status)",
      .category = "Windows only",
      .action = [](Invocation&) { return failWith("trelm tray is only supported on Windows"); },
  };
}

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
