// `trelm update`: a check, or a real update when a newer verified release exists. The
// unified layout's install is handed on; the single-executable layout is replaced here.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/release/update.h"

namespace trelm::cli {

struct updateFlags {
  bool check = false;
  bool json = false;
  bool package = false;
  bool force = false;
  std::string package_file;
  // --auto's value; empty when not given.
  std::string auto_setting;
  bool auto_run = false;
  bool resume = false;
};

struct updateDeps {
  releaseSite site;
  // The running program's version, and its display with commit and date.
  std::string version;
  std::string version_display;
  // The single-executable asset this machine takes.
  std::string platform = "darwin/amd64";
  // The runtime root or the application exists, yet the current runtime does not resolve.
  std::function<bool()> unifiedLayoutDegraded;
  std::function<bool()> runtimeResolves;
  // The Guardian's protection state, read within 2 s.
  std::function<base::Result<std::string>(const base::Context&)> protectionState;
  // The running executable's absolute path; empty when it cannot be told.
  std::string self_path;
  std::function<base::Status(const std::string& target, std::string_view bytes)> replaceBinary;
  // The legacy direct-Core service is installed, and its "is-active" state.
  std::function<bool()> unitInstalled;
  std::function<std::string()> serviceState;
  progressEmit emit;
  // The automatic run (`--auto-run`, with `--resume` the resume), where the service runs the
  // Guardian; absent on macOS, whose Guardian never starts one.
  std::function<base::Status(const base::Context&, bool resume)> autoRun;
  // The unified macOS update; `manifest` is absent with --package-file.
  std::function<base::Status(const base::Context&, const updateFlags&, const std::string& tag,
                             const releasemanifest::Manifest* manifest)>
      unifiedUpdate;
};

inline constexpr std::string_view kLegacyTarget = "/usr/local/bin/trelm";

base::Status updateAction(const base::Context& ctx, const updateFlags& flags, const updateDeps& deps,
                          std::ostream& out);

// The product's: this build's release site, the machine's layout and Guardian.
updateDeps defaultUpdateDeps();

}  // namespace trelm::cli
