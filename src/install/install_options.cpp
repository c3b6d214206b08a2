/*
 * Checks the options and payload of a macOS install, and derives the names of the entries a
 * transaction uses beside its destinations. validateInstallOptions goes from the command path to
 * the app and its owner, then the transaction folders, and last the overlaps, stopping at the
 * first failure. The transaction ID is the last part of the snapshot and staging folders, and the
 * side names are built from it. For an app outside the system location the owner must be the
 * console user, found through the caller's lookup or, without one, from the owner of /dev/console
 * and the account database.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/context.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "install/install_paths.h"
#include "install/install_transaction.h"
#include "install/macos_package.h"
#include "platform/system_command.h"

namespace trelm::install {
namespace {

std::string quotedPath(std::string_view path) { return base::Quote(base::CutForMessage(path, 4096)); }

// Comparing a path with its own cleaned form refuses doubled slashes, dot parts and a trailing
// slash, so later checks can compare folders as plain text.
bool cleanAbsolute(std::string_view path) { return path.starts_with('/') && cleanPath(path) == path; }

base::Status validateOwnerAndApp(const InstallOptions& options) {
  if (options.AppUID < 0 || options.AppGID < 0) {
    return base::Fail(base::Errorf("invalid macOS app owner {}:{}", options.AppUID, options.AppGID));
  }
  const std::string app = cleanPath(options.AppDestination);
  // The leading slash is tested on the path as given and the name on the cleaned one, so
  // "/Applications/Trelm.app/" passes while "Applications/Trelm.app" is refused.
  if (!options.AppDestination.starts_with('/') || pathBase(app) != "Trelm.app") {
    return base::Fail(base::Errorf("invalid macOS app destination {}", quotedPath(options.AppDestination)));
  }
  // The system app needs owner 0:0 and no console lookup; another location must belong to the user
  // at the console.
  if (app == kMacOSSystemApp) {
    if (options.AppUID != 0 || options.AppGID != 0) return base::Fail(base::Error("system macOS app must be root-owned"));
    return base::Ok();
  }
  return validateUserAppDestination(app, options.AppUID, options.AppGID, options.consoleUser);
}

base::Status validateTransactionDirs(const InstallOptions& options) {
  for (const auto& [kind, path] : {std::pair{"snapshot", options.SnapshotDir}, std::pair{"staging", options.StagingDir}}) {
    if (!cleanAbsolute(path)) return base::Fail(base::Errorf("invalid macOS install {} directory {}", kind, quotedPath(path)));
  }
  // Both folders must sit directly under their fixed parents and end in the same ID. Since they
  // already passed cleanAbsolute, text comparison is enough.
  if (pathDir(options.SnapshotDir) != kMacOSSnapshotsDir || pathDir(options.StagingDir) != kMacOSStagingDir ||
      pathBase(options.SnapshotDir) != pathBase(options.StagingDir) ||
      !validMacOSTransactionID(pathBase(options.SnapshotDir))) {
    return base::Fail(base::Errorf("macOS install transaction directories must use matching safe IDs under {} and {}",
                                   kMacOSSnapshotsDir, kMacOSStagingDir));
  }
  return base::Ok();
}

base::Status validateTransactionPaths(const InstallOptions& options) {
  const auto paths = installTransactionPaths(options);
  const std::string app = cleanPath(options.AppDestination);
  // Eight paths are held against two destinations, then against one another in 28 pairs. An app
  // path depends on the user's home folder, so it can fall inside a transaction folder even when
  // the owner checks passed.
  for (const auto& path : paths) {
    for (const auto& destination : {std::string(options.CLIDestination), app}) {
      if (pathsOverlap(path, destination)) {
        return base::Fail(base::Errorf("macOS install transaction path {} overlaps destination {}", quotedPath(path),
                                       quotedPath(destination)));
      }
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      if (pathsOverlap(paths[i], paths[j])) {
        return base::Fail(base::Errorf("macOS install transaction paths overlap: {} and {}", quotedPath(paths[i]),
                                       quotedPath(paths[j])));
      }
    }
  }
  return base::Ok();
}

base::Result<std::int64_t> parseConsoleUID(std::string_view text) {
  text = base::TrimSpace(text);
  std::int64_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // "501\n" gives 501 after trimming. Empty text, a number too large for 64 bits, trailing
  // characters as in "501x", and zero or negative values are refused, so root does not count as a
  // console user.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid <= 0) {
    return base::Fail(base::Error("invalid console UID"));
  }
  return uid;
}

// A transaction folder's aside name: the leading dot keeps it from ever being a transaction ID.
constexpr std::string_view kFolderAsidePrefix = ".";
constexpr std::string_view kFolderAsideSuffix = ".guardian-cleanup";

}  // namespace

// An ID has 1 to 128 ASCII letters, digits, dots, underscores or dashes and starts with a letter
// or digit. Without slashes it stays a single path component when it is put into a side name.
bool validMacOSTransactionID(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// installTransactionPaths picks these by index, so the order matters: the staged command first,
// then its restore copy.
std::vector<std::string> commandSideNames(std::string_view id) {
  const std::string stage = ".trelm-update-" + std::string(id);
  return {stage, stage + ".restore"};
}

// The order is update, previous, restore, discard, and installTransactionPaths relies on it by
// index.
std::vector<std::string> bundleSideNames(std::string_view id) {
  const std::string suffix(id);
  return {".Trelm.app.update-" + suffix, ".Trelm.app.previous-" + suffix, ".Trelm.app.restore-" + suffix,
          ".Trelm.app.discard-" + suffix};
}

std::string transactionFolderAsideName(std::string_view id) {
  return std::string(kFolderAsidePrefix) + std::string(id) + std::string(kFolderAsideSuffix);
}

// Reverses transactionFolderAsideName: ".abc.guardian-cleanup" gives "abc". A name whose middle
// part is no valid ID gives nothing.
std::optional<std::string> transactionOfFolderAside(std::string_view name) {
  if (!name.starts_with(kFolderAsidePrefix) || !name.ends_with(kFolderAsideSuffix)) return std::nullopt;
  name.remove_prefix(kFolderAsidePrefix.size());
  // In the bare name ".guardian-cleanup" prefix and suffix share the dot, leaving 16 characters
  // for a suffix of 17. The smaller length keeps the removal in range, and the empty rest is
  // refused as an ID.
  name.remove_suffix(std::min(name.size(), kFolderAsideSuffix.size()));
  if (!validMacOSTransactionID(name)) return std::nullopt;
  return std::string(name);
}

std::array<std::string, 8> installTransactionPaths(const InstallOptions& options) {
  // The ID comes from the staging folder alone; validateTransactionDirs has established by the
  // time of the overlap check that the snapshot folder carries the same one.
  const std::string id = pathBase(options.StagingDir);
  const std::string cli_dir = pathDir(options.CLIDestination);
  const std::string app_dir = pathDir(cleanPath(options.AppDestination));
  const auto cli = commandSideNames(id);
  const auto app = bundleSideNames(id);
  return {cleanPath(options.SnapshotDir),
          cleanPath(options.StagingDir),
          pathJoin(cli_dir, cli[0]),
          pathJoin(cli_dir, cli[1]),
          pathJoin(app_dir, app[0]),
          pathJoin(app_dir, app[1]),
          pathJoin(app_dir, app[2]),
          pathJoin(app_dir, app[3])};
}

base::Status validateInstallOptions(const InstallOptions& options) {
  // Compared exactly as given, so even a trailing slash is refused here, unlike for the app path.
  if (options.CLIDestination != kMacOSCLIDestination) {
    return base::Fail(base::Errorf("invalid macOS CLI destination {}", quotedPath(options.CLIDestination)));
  }
  if (auto app = validateOwnerAndApp(options); !app) return app;
  if (auto dirs = validateTransactionDirs(options); !dirs) return dirs;
  return validateTransactionPaths(options);
}

base::Status validateUserAppDestination(std::string_view app, std::int64_t uid, std::int64_t gid,
                                        const std::function<base::Result<macOSConsoleUser>()>& lookup) {
  auto user = lookup ? lookup() : discoverMacOSConsoleUser();
  if (!user) return base::Fail(base::Errorf("discover macOS console user: {}", user.error()));
  if (uid != user->uid || gid != user->gid) {
    return base::Fail(base::Errorf("macOS app owner {}:{} is not the console user", uid, gid));
  }
  // For the home "/Users/alice" the one accepted path is "/Users/alice/Applications/Trelm.app",
  // compared after cleaning.
  if (cleanPath(app) != pathJoin(pathJoin(user->home, "Applications"), "Trelm.app")) {
    return base::Fail(base::Errorf("macOS app destination {} does not belong to console user {}", quotedPath(app), uid));
  }
  return base::Ok();
}

base::Result<macOSConsoleUser> discoverMacOSConsoleUser() {
  auto ran = platform::RunSystemCommand(base::Context::Background(), "/usr/bin/stat", {"-f", "%u", "/dev/console"},
                                        platform::CommandStreams::kStdoutOnly);
  if (!ran) return base::Fail(ran.error());
  if (auto exited = ran->Exit(); !exited) return base::Fail(exited.error());
  auto uid = parseConsoleUID(ran->output);
  if (!uid) return base::Fail(uid.error());
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  // getpwuid_r returns 0 with a null result when no such account exists, so rc decides between a
  // system error and an unknown user. The strings in entry point into buffer, which must live
  // until pw_dir has been taken below.
  const int rc = ::getpwuid_r(static_cast<uid_t>(*uid), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    const base::Error cause = rc != 0 ? base::ErrnoError(rc) : base::Errorf("unknown userid {}", *uid);
    return base::Fail(base::Errorf("look up macOS app owner {}: {}", *uid, cause));
  }
  if (entry.pw_dir == nullptr || *entry.pw_dir == '\0') return base::Fail(base::Error("invalid console account metadata"));
  return macOSConsoleUser{.uid = *uid, .gid = static_cast<std::int64_t>(entry.pw_gid), .home = entry.pw_dir};
}

base::Status validateMacOSPayload(const MacOSPayload& payload) {
  if (payload.CLI.empty()) return base::Fail(base::Error("macOS package payload is missing trelm executable"));
  // These two files must be there and have content; the check comes before the look at the
  // remaining keys.
  for (const auto* required : {"Contents/MacOS/TrelmMenu", "Contents/Info.plist"}) {
    auto found = payload.Menu.find(required);
    if (found == payload.Menu.end() || found->second.empty()) {
      return base::Fail(base::Error("macOS package payload is incomplete"));
    }
  }
  for (const auto& [key, data] : payload.Menu) {
    if (key.empty() || key.ends_with('/')) {
      return base::Fail(base::Errorf("macOS package payload contains invalid app path {}", quotedPath(key)));
    }
    // Keys are relative to the bundle, so the prefix turns them back into package paths: "../x" is
    // checked as "Trelm.app/../x". Empty keys and keys ending in a slash were refused above, with
    // a message of their own.
    if (auto valid = validateMacOSPackagePath("Trelm.app/" + key); !valid) return valid;
  }
  return base::Ok();
}

}  // namespace trelm::install
