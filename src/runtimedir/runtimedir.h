// The main program installed as side-by-side versions under one runtime root, with the
// symbolic link "current" naming the active one. The launcher on the PATH and the Guardian's
// launchd unit both start "trelm" of the version "current" names, so switching the link
// switches every later start. The root is always a parameter; the product passes
// "/Library/Application Support/trelm/runtime".
//
// Entries directly under the root: one folder per version ("trelm" 0755 and "release.json"
// 0644 inside), "current", and the transient ".staging-<version>", ".discard-<version>" and
// ".current-next" that a crashed operation may leave for the next one to remove.
//
// No locking: callers serialise the operations on a root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/release.h"

namespace trelm::runtimedir {

inline const base::Sentinel ErrNotInstalled{"trelm runtime not installed"};

// What InstallVersion installs.
struct Payload {
  // The main program's bytes; they become the version's "trelm".
  std::string CLI;
  // Its release record; its "trelm-cli" digest must match CLI.
  release::Info Info;
};

struct CurrentVersion {
  release::Info Info;
  // The root joined with the link's target.
  std::string Dir;
};

// A name that can only ever be one version folder inside the root: non-empty, not
// "current", no "/", "\", ".." or NUL, no leading ".", and short enough that its staging and
// discard names are still file names. "runtime version name %q invalid" otherwise.
base::Status ValidateVersionName(std::string_view name);

// The active version: ErrNotInstalled when "current" is missing or not a link, else
// "runtime current link invalid: %w", "runtime metadata unreadable: %w" or
// "runtime executable missing: %w".
base::Result<CurrentVersion> Current(std::string_view root);
// Installs the payload as its version's folder (replacing an installed one of that name)
// after checking its digest; returns the folder. Every file and folder is flushed before the
// renames that publish them and the root after, so after a power loss no version's files
// are empty.
base::Result<std::string> InstallVersion(std::string_view root, const Payload& payload);
// Points "current" at an installed version in one rename, then flushes the root.
base::Status SwitchCurrent(std::string_view root, std::string_view version);
// Removes every version that is neither kept nor current, and every staging and discard
// folder; a missing root is success.
base::Status GC(std::string_view root, const std::vector<std::string>& keep);

std::string CurrentLink(std::string_view root);
std::string ExecutablePath(std::string_view root);
bool Installed(std::string_view root);

}  // namespace trelm::runtimedir
