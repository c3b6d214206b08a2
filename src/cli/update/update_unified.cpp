/*
 * Updates the unified macOS layout from a full package, either downloaded or read from a local
 * file. The package is checked and unpacked in memory first, and then the Guardian's status
 * decides the route. With protection off, the bundle is written to a temporary folder and
 * installed directly. With protection on, the package bytes are staged on disk under a transaction
 * ID and the Guardian is asked to carry out the swap. The staged folder is removed once that
 * transaction is known to be committed or rolled back, and otherwise kept for recovery.
 */
#include "cli/update/update_unified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/defer.h"
#include "base/dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "cli/guardian/start_failure_advice.h"
#include "cli/release/update.h"
#include "cli/update/update_action.h"
#include "guardianapi/client.h"
#include "install/leftovers.h"

namespace trelm::cli {
namespace {

// Selects the package in the manifest. The unpacking and asset checks in verified name the same
// platform in their own literals, so a change here has to be made there too.
constexpr std::string_view kPackagePlatform = "darwin/amd64";
// The sweep and the creation of the work folder must share this prefix, or folders left by a
// killed run would not be found.
constexpr std::string_view kUpdateWorkPrefix = ".trelm-update-app-";

void printResult(std::ostream& out, const guardianapi::UpdateResult& result) {
  out << base::json::Encode(base::json::Value(guardianapi::ToJson(result))).value_or("{}") << "\n";
}

// Builds a result in the Guardian's own shape for outcomes settled without asking it, so that JSON
// readers meet one format. An update that had nothing to do is also "committed", with equal
// versions.
guardianapi::UpdateResult producedHere(std::string from, std::string to, std::string protection) {
  return guardianapi::UpdateResult{.FromVersion = std::move(from),
                                   .ToVersion = std::move(to),
                                   .Phase = "committed",
                                   .CoreActivated = false,
                                   .RolledBack = false,
                                   .ProtectionState = std::move(protection),
                                   .CoreStartFailure = {}};
}

// The original bytes are kept beside the unpacked package because the guarded route stages and
// hashes them, while the direct route writes out the unpacked files.
struct verifiedPackage {
  std::string bytes;
  install::MacOSPackage package;
};

// A local file is returned as read, since there is no manifest entry to compare it with; the
// checks in verified then apply to both sources. Without a package file, manifest must not be
// null.
base::Result<std::string> packageBytes(const base::Context& ctx, const updateFlags& flags, const std::string& tag,
                                       const releasemanifest::Manifest* manifest, const unifiedUpdateDeps& deps) {
  if (!flags.package_file.empty()) {
    auto bytes = deps.readPackageFile(flags.package_file);
    if (!bytes) return base::Fail(base::Errorf("reading the local package file {}: {}", flags.package_file, bytes.error()));
    return bytes;
  }
  auto asset = releasemanifest::FindPackage(*manifest, kPackagePlatform);
  if (!asset) return base::Fail(asset.error());
  *deps.out << fmt::format("⏳ Downloading the full macOS package {}…\n", asset->Name) << std::flush;
  auto bytes = deps.download(ctx, tag, *asset);
  if (!bytes) return base::Fail(bytes.error());
  // The download hands over at most one byte more than the stated size, so an asset that is too
  // long also fails here: for a size of 1000 the message would say 1001.
  if (static_cast<std::int64_t>(bytes->size()) != asset->Size) {
    return base::Fail(base::Errorf("the downloaded size does not match: expected {}, got {}", asset->Size, bytes->size()));
  }
  // Comes before unpacking and before either route, which is why the message can say that nothing
  // was replaced.
  if (auto checked = verifyChecksum(*bytes, asset->SHA256); !checked) {
    return base::Fail(
        base::Errorf("the full macOS package failed verification (aborted; nothing was replaced): {}", checked.error()));
  }
  return bytes;
}

base::Result<verifiedPackage> verified(const base::Context& ctx, const updateFlags& flags, const std::string& tag,
                                       const releasemanifest::Manifest* manifest, const unifiedUpdateDeps& deps) {
  auto bytes = packageBytes(ctx, flags, tag, manifest, deps);
  if (!bytes) return base::Fail(bytes.error());
  auto package = install::ExtractMacOSPackage(*bytes, "amd64");
  if (!package) return base::Fail(package.error());
  if (auto assets = install::VerifyAssets(*package, "darwin", "amd64"); !assets) return base::Fail(assets.error());
  if (auto signature = deps.verifySignature(package->App); !signature) return base::Fail(signature.error());
  const std::string& target = package->Release.Version;
  // A downloaded package has to carry the version of the tag it was fetched under. A local file
  // has no such tag, so its own version becomes the target.
  if (flags.package_file.empty() && target != tag) {
    return base::Fail(base::Errorf("the downloaded package is version {} but the latest is {}, so this was aborted",
                                   target, tag));
  }
  // target refers into the package being moved here, so it must not be used after this line.
  return verifiedPackage{.bytes = std::move(*bytes), .package = std::move(*package)};
}

// Puts the new version in place from this process, without the Guardian. Failures are returned
// before the "done" line or the JSON result is written, so either of those means the installer
// succeeded.
base::Status updateDirect(const updateFlags& flags, const std::string& target, const install::MacOSPackage& package,
                          const unifiedUpdateDeps& deps) {
  std::ostream& out = *deps.out;
  if (!flags.json) out << "1/2 verifying and installing the new version…\n";
  // What a killed run of this left (an unpacked bundle each) goes before this run adds its own.
  install::SweepLeftovers(deps.workRoot, kUpdateWorkPrefix);
  // mkdtemp replaces the end of the pattern in place, so work names the real folder afterwards.
  std::string work = install::LeftoverPattern(deps.workRoot, kUpdateWorkPrefix);
  if (::mkdtemp(work.data()) == nullptr) {
    return base::Fail(base::Errorf("creating a temporary directory: {}", base::PathError("mkdtemp", work, errno)));
  }
  // Runs on each return below, including failures, so directInstall must be finished with the
  // bundle when it returns. An error while removing is ignored, and the sweep of a later run can
  // pick up what remains.
  const base::Defer remove_work([&work] {
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  });
  const std::string bundle = work + "/Trelm.app";
  if (auto written = writeMacOSAppTree(bundle, package.App); !written) {
    return base::Fail(base::Errorf("unpacking the new Trelm.app: {}", written.error()));
  }
  if (auto installed = deps.directInstall(bundle, "/etc/trelm/config.yaml"); !installed) {
    return base::Fail(base::Errorf("installing the new version failed: {}", installed.error()));
  }
  if (flags.json) {
    printResult(out, producedHere(deps.version, target, "off"));
  } else {
    out << fmt::format("2/2 done ✅ trelm updated to {} (protection was off, so the network was unaffected)\n", target);
  }
  return base::Ok();
}

// The staging folder (0700) holding "package.tgz" (0600, root), made afresh.
base::Result<std::string> stage(const std::string& folder, std::string_view bytes) {
  if (auto made = base::MkdirAll(std::filesystem::path(folder).parent_path().string(), 0700); !made) {
    return base::Fail(base::Errorf("creating the staging directory: {}", made.error()));
  }
  // A plain mkdir fails if the folder already exists, so an earlier transaction's folder is not
  // reused. The chmod sets the exact mode, because the umask can take bits away from what mkdir
  // was given.
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("creating the staging directory: {}", base::PathError("mkdir", folder, errno)));
  }
  const std::string path = folder + "/package.tgz";
  // The error number is a parameter so that it is captured at the failing call, before building
  // the message can change errno.
  auto failed = [&path](std::string_view op, int err) {
    return base::Fail(base::Errorf("staging the update package: {}", base::PathError(op, path, err)));
  };
  // O_EXCL refuses a name that already exists, and O_NOFOLLOW refuses a symbolic link in its
  // place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open", errno);
  const base::Defer close_fd([fd] { ::close(fd); });
  // A write may take fewer bytes than it was offered: if 4 of 10 are accepted, the next call
  // starts at offset 4 with 6 left. An interrupted call is repeated without moving the offset.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return failed("chmod", errno);
  if (::fchown(fd, 0, 0) != 0) return failed("chown", errno);
  // Comes last, so the content, mode and owner are flushed before the path is given to the
  // Guardian.
  if (::fsync(fd) != 0) return failed("sync", errno);
  return path;
}

// Speaks up only when the Guardian answered with an HTTP error that holds a start failure. The
// note goes to err, which keeps JSON on the normal output readable by programs.
void noteStartFailure(const base::Error& err, const unifiedUpdateDeps& deps) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  if (http == nullptr || http->CoreStartFailure.empty()) return;
  const std::string note =
      updateStartFailureNote(http->CoreStartFailure, readStartFailureServers(deps.configPath), false);
  if (!note.empty()) *deps.err << note << "\n";
}

// Stages the package, sends one update request and turns the answer into output and a status. The
// caller has already established that the Guardian reports "protected".
base::Status updateGuarded(const base::Context& ctx, const updateFlags& flags, const verifiedPackage& verified_package,
                           const std::string& target, const guardianapi::Status& status, const unifiedUpdateDeps& deps) {
  std::ostream& out = *deps.out;
  const std::string& running = status.CoreVersion;
  // This version becomes FromVersion in the request and is what rollback messages name, so the
  // update does not start without it.
  if (running.empty()) return base::Fail(base::Error("the running version could not be confirmed; start with trelm doctor"));
  // Returning here comes before anything is staged, so a run with nothing to do leaves no folder
  // behind. With force, the same version goes through the whole transaction.
  if (running == target && !flags.force) {
    if (flags.json) {
      printResult(out, producedHere(running, target, "protected"));
    } else {
      out << "✅ Already up to date, nothing to do.\n";
    }
    return base::Ok();
  }
  auto random = deps.randomBytes();
  if (!random) return base::Fail(base::Errorf("generating a transaction ID: {}", random.error()));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(ctx.clock().Now().time_since_epoch()).count();
  const std::string id = newUpdateTransactionID(seconds, *random);
  // The folder carries the transaction ID, so the one kept after a failure can be matched to its
  // update.
  const std::string folder = deps.stagingRoot + "/" + id;
  auto package_path = stage(folder, verified_package.bytes);
  if (!package_path) return base::Fail(package_path.error());
  if (!flags.json) {
    out << "1/4 prepared: the package is verified and staged\n"
        << "2/4 updating: the network may pause briefly, and trelm reconnects by itself…\n"
        << std::flush;
  }
  // The hash is computed from the bytes in hand and not copied from the manifest, so a local
  // package file gets one too.
  const guardianapi::UpdateRequest request{.TransactionID = id,
                                           .FromVersion = running,
                                           .ToVersion = target,
                                           .AssetSHA256 = base::Sha256Hex(verified_package.bytes),
                                           .PackagePath = *package_path,
                                           .AppPath = {},
                                           .AppUID = 0,
                                           .AppGID = 0};
  auto result = deps.update(ctx, request);
  // No answer at all: the Guardian stopped during the hand-over, and the next one settles the
  // update from its journal. What it settled on is what the user is told.
  if (!result && base::As<guardianapi::HTTPError>(result.error()) == nullptr && deps.settledOutcome) {
    const std::string outcome = deps.settledOutcome(ctx, id);
    // An empty outcome falls through to the general handling below, which keeps the folder and
    // reports the failed request.
    if (outcome == "committed" || outcome == "rolled_back") {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    if (outcome == "committed") {
      out << fmt::format("3/4 the Guardian restarted during the hand-over and finished it\n4/4 done ✅ trelm updated "
                         "to {}\n",
                         target);
      return base::Ok();
    }
    if (outcome == "rolled_back") {
      out << fmt::format("3/4 the Guardian restarted during the hand-over and put {} back\n", running);
      return base::Fail(base::Errorf("the update was rolled back; still running {}", running));
    }
  }
  // Both phases are final, so the staged package is no longer needed. A failed request or another
  // phase leaves the folder in place, and the notice about it is left out in JSON mode.
  if (result && (result->Phase == "committed" || result->Phase == "rolled_back")) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (!flags.json) {
    out << fmt::format("! the update was not finalized: {} is kept for Guardian to recover from\n", folder);
  }
  if (!result) {
    noteStartFailure(result.error(), deps);
    return base::Fail(base::Errorf(
        "the update failed: {}; run trelm status and trelm doctor to check the state of your protection", result.error()));
  }
  if (flags.json) {
    printResult(out, *result);
  } else if (result->RolledBack) {
    out << fmt::format(
        "3/4 the new version failed its health check and was rolled back automatically\n4/4 done: still on {}, and "
        "protection never fell back to direct ✅\n",
        result->FromVersion);
    // The note is built before the condition looks at CoreStartFailure, so both helpers also run
    // when that failure is empty.
    if (const std::string note =
            updateStartFailureNote(result->CoreStartFailure, readStartFailureServers(deps.configPath), true);
        !result->CoreStartFailure.empty() && !note.empty()) {
      out << note << "\n";
    }
  } else {
    out << fmt::format("3/4 reconnected (protection_state={})\n4/4 done ✅ trelm updated to {}\n",
                       result->ProtectionState, result->ToVersion);
  }
  // A rollback is an error to the caller even though the request itself succeeded. It is returned
  // after the output, so JSON mode prints the full result as well.
  if (result->RolledBack) {
    return base::Fail(base::Errorf("the update was rolled back automatically; still running {}", result->FromVersion));
  }
  return base::Ok();
}

}  // namespace

// Reads a regular file into memory, stopping at the size seen when it was opened. The type and
// size come from the open descriptor and not the path, so they describe the same file that is
// read.
base::Result<std::string> readLocalPackageFile(const std::string& path, std::size_t limit) {
  // Not blocking at the open: a FIFO would wait there for a writer that never comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  // The limit itself is allowed: with a limit of 100, a file of 100 bytes passes and one of 101 is
  // refused.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return base::Fail(base::Errorf("{} is {} bytes, over the limit of {} bytes", path, st.st_size, limit));
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Fail(base::PathError("read", path, errno));
    // The file became shorter after fstat. The loop ends, and the resize below drops the zero
    // bytes that were not filled.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// A status error is judged first, because status holds no usable state then. An unreadable status
// means the direct route if the Guardian is not loaded and a refusal if it is, since its
// protection may still be active.
base::Result<unifiedRoute> decideUnifiedUpdateRoute(const std::optional<base::Error>& status_error,
                                                    bool guardian_loaded, const guardianapi::Status& status) {
  if (status_error) {
    if (!guardian_loaded) return unifiedRoute::kDirect;
    return base::Fail(base::Errorf("Guardian's state is unclear; start with sudo trelm doctor: {}", *status_error));
  }
  const std::string& state = status.ProtectionState;
  if (state == "off") return unifiedRoute::kDirect;
  if (state == "protected") return unifiedRoute::kGuardian;
  if (state == "starting" || state == "recovering") {
    return base::Fail(base::Errorf("Guardian is busy doing {}; try again in a moment", state));
  }
  // Catches the remaining states, an empty one included, so an unfamiliar state stops the update
  // instead of picking a route.
  return base::Fail(base::Errorf("Guardian's state needs attention ({}); first run sudo trelm doctor", state));
}

// Two digits per byte with leading zeros keep the suffix at eight: seconds 1700000000 and bytes
// 10, 27, 44, 61 give "update-1700000000-0a1b2c3d".
std::string newUpdateTransactionID(std::int64_t seconds, const std::array<std::uint8_t, 4>& random) {
  return fmt::format("update-{}-{:02x}{:02x}{:02x}{:02x}", seconds, random[0], random[1], random[2], random[3]);
}

// Creates parent folders as it goes and stops at the first failure, leaving the files already
// written for the caller to remove. Syncing is turned off; updateDirect unpacks into a temporary
// folder that it deletes after the install.
base::Status writeMacOSAppTree(const std::string& bundle, const std::map<std::string, std::string>& app) {
  for (const auto& [relative, bytes] : app) {
    const std::filesystem::path path = std::filesystem::path(bundle) / relative;
    if (auto made = base::MkdirAll(path.parent_path().string(), 0755); !made) {
      return base::Fail(base::Errorf("creating the directory for {}: {}", base::Quote(relative), made.error()));
    }
    if (auto written = base::WriteFileAtomic(path.string(), bytes,
                                             {.mode = install::MacOSAppFileMode(relative), .sync_file = false, .sync_dir = false});
        !written) {
      return base::Fail(base::Errorf("writing {}: {}", base::Quote(relative), written.error()));
    }
  }
  return base::Ok();
}

base::Status updateUnifiedMacOS(const base::Context& ctx, const updateFlags& flags, const std::string& tag,
                                const releasemanifest::Manifest* manifest, const unifiedUpdateDeps& deps) {
  // Checked before anything is downloaded, so a run without the rights ends at once.
  if (!deps.isRoot()) {
    return base::Fail(base::Error("updating under the unified layout needs administrator rights: use sudo trelm update"));
  }
  auto package = verified(ctx, flags, tag, manifest, deps);
  if (!package) return base::Fail(package.error());
  const std::string target = package->package.Release.Version;
  // Read after the package is verified, because a download can take long and the route should rest
  // on the state at the time of installing.
  auto status = deps.status(ctx);
  auto loaded = deps.guardianLoaded(ctx);
  // A failed read leaves a default status, which is harmless to the route because status_error is
  // then set and looked at first.
  const guardianapi::Status read = status ? *status : guardianapi::Status{};
  const std::optional<base::Error> status_error = status ? std::nullopt : std::optional(status.error());
  auto route = decideUnifiedUpdateRoute(status_error, loaded && *loaded, read);
  if (!route) return base::Fail(route.error());
  if (*route == unifiedRoute::kDirect) return updateDirect(flags, target, package->package, deps);
  return updateGuarded(ctx, flags, *package, target, read, deps);
}

}  // namespace trelm::cli
