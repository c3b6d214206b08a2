// Update and install.
#include "cli/update/commands_platform.h"

#include <string_view>

#include "cli/shared/flag_builders.h"
#include "cli/update/app_install.h"
#include "cli/update/update_action.h"

namespace trelm::cli {
namespace {

// Copies the parsed flags into a plain struct, so updateAction needs to know nothing of the
// parser. Flags are looked up by string, so each name must match one declared in updateCommand()
// below, and the compiler will not notice if a rename misses one side.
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

// Only describes the command; the work starts when the parser calls the action. Hidden flags are
// read by updateCommandAction in the same way as the others. The empty defaults of "auto" and
// "package-file" matter, because updateAction takes any non-empty value as given: a default of
// "status" for "auto" would make every plain `trelm update` print the sentence on automatic
// updates and stop.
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

}  // namespace trelm::cli
