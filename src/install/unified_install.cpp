/*
 * Installs a verified application bundle as the whole system, in a fixed order that stops at the
 * first failure. UnifiedInstall() fills in defaults, checks the bundle's path and has
 * loadVerifiedBundle() read and check the bundle before anything is changed. The application, the
 * runtime version, the launcher and the Guardian's unit follow, then the console user's files if a
 * home is given. The main program and launcher are written from the bytes held in verifiedBundle,
 * the same ones that were checked, not from a second read. Owner changes, the swap's rename and
 * the unit's writing go through functions in the options, which lets tests replace them.
 */
#include "install/unified_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "install/menu_agent.h"
#include "install/replace_binary.h"
#include "runtimedir/runtimedir.h"

namespace trelm::install {
namespace {

constexpr std::string_view kReleasePath = "/Contents/Resources/release.json";
constexpr std::string_view kCLIPath = "/Contents/Resources/trelm-cli";
constexpr std::string_view kBridgePath = "/Contents/Resources/trelm-bridge";
constexpr std::string_view kMenuPath = "/Contents/MacOS/TrelmMenu";
constexpr std::string_view kInfoPlistPath = "/Contents/Info.plist";
// The main program with its embedded cores is well under this.
constexpr std::size_t kMaxCLIBytes = 512 << 20;

base::Status systemChown(const std::string& path, int uid, int gid) {
  // Never through a link: the entries changed are ones this install made.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return base::Fail(base::PathError("chown", path, errno));
  }
  return base::Ok();
}

// rename(2) works only within one file system, so a caller must stage its files on the
// destination's own.
base::Status systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", from, to, base::ErrnoError(errno)));
  }
  return base::Ok();
}

// A required file of the bundle: a regular file (not followed when it is a link), read whole
// up to `limit`.
base::Result<std::string> readBundleFile(const std::string& path, std::size_t limit) {
  // lstat describes a link itself, so a link fails the regular-file test below. A FIFO is refused
  // here too, before an open that could wait for a writer.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  return base::ReadFileLimited(path, limit);
}

// Only a failed read gets the read_step prefix; a failed check is passed on as VerifyAsset worded
// it. The bytes returned are the very ones checked, so callers should use them instead of reading
// the path again.
base::Result<std::string> verifiedAsset(const release::Info& info, const std::string& path,
                                        std::string_view asset, std::string_view read_step) {
  auto bytes = readBundleFile(path, kMaxCLIBytes);
  if (!bytes) return base::Fail(base::Errorf("{}: {}", read_step, bytes.error()));
  if (auto verified = release::VerifyAsset(info, asset, *bytes); !verified) {
    return base::Fail(verified.error());
  }
  return bytes;
}

base::Status checkMenuExecutable(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("TrelmMenu 可执行文件缺失: {}", base::PathError("lstat", path, errno)));
  }
  // An empty file counts as missing and gets the same leading message.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return base::Fail(base::Errorf("TrelmMenu 可执行文件缺失: {} is not a non-empty regular file", path));
  }
  return base::Ok();
}

std::string parentOf(const std::string& path) {
  // "/a/trelm/runtime" gives "/a/trelm"; a bare name has an empty parent and gives "/".
  const auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

}  // namespace

// An empty string or empty function means "use the default". BundlePath and the console fields get
// none: the first is checked by UnifiedInstall(), and an empty home has a meaning of its own.
UnifiedInstallOptions withDefaults(UnifiedInstallOptions options) {
  if (options.AppDestination.empty()) options.AppDestination = kAppDestination;
  if (options.ConfigPath.empty()) options.ConfigPath = kDefaultConfigPath;
  if (options.RuntimeRoot.empty()) options.RuntimeRoot = kRuntimeRoot;
  if (options.BridgePath.empty()) options.BridgePath = kLegacyExecutable;
  if (!options.Chown) options.Chown = systemChown;
  if (!options.WriteGuardian) options.WriteGuardian = WriteGuardianUnit;
  if (!options.Rename) options.Rename = systemRename;
  return options;
}

// Reads only and changes nothing on disk. The release record must come first, because the digests
// of both programs are checked against it.
base::Result<verifiedBundle> loadVerifiedBundle(const std::string& bundle_path) {
  verifiedBundle bundle;
  const std::string release_path = bundle_path + std::string(kReleasePath);
  auto record = readBundleFile(release_path, release::kMaxRecordBytes);
  // A failed read and a failed parse are folded into one result, so both get the same message
  // prefix.
  auto info = record ? release::Parse(*record) : base::Result<release::Info>(base::Fail(record.error()));
  if (!info) return base::Fail(base::Errorf("读取 release 元数据: {}", info.error()));
  bundle.Info = std::move(*info);
  // The platform is fixed, so a bundle whose record names another one is refused before its large
  // files are read.
  if (auto platform = release::MatchesPlatform(bundle.Info, "darwin", "amd64"); !platform) {
    return base::Fail(platform.error());
  }
  auto cli = verifiedAsset(bundle.Info, bundle_path + std::string(kCLIPath), "trelm-cli",
                           "读取 trelm-cli");
  if (!cli) return base::Fail(cli.error());
  bundle.CLI = std::move(*cli);
  auto bridge = verifiedAsset(bundle.Info, bundle_path + std::string(kBridgePath),
                              "trelm-bridge", "读取 trelm-bridge");
  if (!bridge) return base::Fail(bridge.error());
  bundle.Bridge = std::move(*bridge);
  if (auto menu = checkMenuExecutable(bundle_path + std::string(kMenuPath)); !menu) {
    return base::Fail(menu.error());
  }
  auto identifier = readBundleIdentifier(bundle_path + std::string(kInfoPlistPath));
  if (!identifier) return base::Fail(identifier.error());
  // The folder's name alone doesn't make it this application; its Info.plist must carry the menu's
  // identifier as well.
  if (*identifier != kMenuBundleIdentifier) {
    return base::Fail(base::Errorf("Info.plist CFBundleIdentifier {} 不是 {}",
                                   base::Quote(*identifier), base::Quote(kMenuBundleIdentifier)));
  }
  return bundle;
}

base::Result<bool> installBridge(const UnifiedInstallOptions& options, std::string_view bytes) {
  auto existing = base::ReadFileLimited(options.BridgePath, kMaxBridgeBytes);
  // Two read errors mean "replace it": no file there yet, or one too large to be a launcher. Any
  // other error stops the install with the existing file untouched.
  if (!existing && !base::IsErrno(existing.error(), ENOENT) &&
      !base::Is(existing.error(), base::ErrTooLarge)) {
    return base::Fail(base::Errorf("读取现有 bridge {}: {}", options.BridgePath, existing.error()));
  }
  // Equal bytes return before the replacement and the owner change, which is why a second run
  // leaves the file as it was.
  if (existing && *existing == bytes) return false;
  if (auto replaced = ReplaceBinary(options.BridgePath, bytes); !replaced) {
    return base::Fail(replaced.error());
  }
  if (auto owned = options.Chown(options.BridgePath, 0, 0); !owned) {
    return base::Fail(base::Errorf("chown bridge {}: {}", options.BridgePath, owned.error()));
  }
  return true;
}

base::Result<UnifiedInstallResult> UnifiedInstall(UnifiedInstallOptions options) {
  options = withDefaults(std::move(options));
  if (!options.BundlePath.starts_with('/')) {
    return base::Fail(base::Errorf("BundlePath 必须是绝对路径: {}", base::Quote(options.BundlePath)));
  }
  // The name must be the last component: "/x/Trelm.app/" has an empty filename and is refused too.
  if (std::filesystem::path(options.BundlePath).filename() != "Trelm.app") {
    return base::Fail(base::Errorf("BundlePath 必须以 {} 结尾: {}", "Trelm.app",
                                   base::Quote(options.BundlePath)));
  }
  // The last step before the disk changes, so a bundle refused here leaves the machine as it was.
  auto bundle = loadVerifiedBundle(options.BundlePath);
  if (!bundle) return base::Fail(bundle.error());
  UnifiedInstallResult result;
  result.Version = bundle->Info.Version;

  // The defaulted functions are handed on, so a replaced Chown or Rename also governs the
  // application's copy and swap.
  auto app = installAppBundle({.bundle = options.BundlePath,
                               .destination = options.AppDestination,
                               .runtime_parent = parentOf(options.RuntimeRoot),
                               .chown = options.Chown,
                               .rename = options.Rename});
  if (!app) return base::Fail(app.error());
  result.AppPath = *app;

  // The version is put in place before current is switched, so current isn't pointed at a version
  // that failed to install.
  auto version = runtimedir::InstallVersion(options.RuntimeRoot, {.CLI = bundle->CLI, .Info = bundle->Info});
  if (!version) return base::Fail(version.error());
  if (auto switched = runtimedir::SwitchCurrent(options.RuntimeRoot, result.Version); !switched) {
    return base::Fail(switched.error());
  }
  result.RuntimeExecutable = runtimedir::ExecutablePath(options.RuntimeRoot);

  auto bridge = installBridge(options, bundle->Bridge);
  if (!bridge) return base::Fail(bridge.error());
  result.BridgeReplaced = *bridge;

  // Runs after the launcher is in place, since the unit is given the launcher's path as its
  // executable.
  if (auto unit = options.WriteGuardian(options.BridgePath, options.ConfigPath); !unit) {
    return base::Fail(unit.error());
  }
  // Without a console user the install is complete here, and RemovedLegacyApp keeps its default of
  // false.
  if (options.ConsoleHome.empty()) return result;
  const consoleUser user{.home = options.ConsoleHome, .uid = options.ConsoleUID, .gid = options.ConsoleGID};
  // The agent for the installed application is written before the per-user copy is removed; if
  // writing it fails, the user still has the old copy.
  if (auto agent = writeMenuAgent(user, result.AppPath); !agent) return base::Fail(agent.error());
  auto removed = removeLegacyUserApp(user, result.AppPath);
  if (!removed) return base::Fail(removed.error());
  result.RemovedLegacyApp = *removed;
  return result;
}

}  // namespace trelm::install
