// What the unified update uses of this Mac: the Guardian's socket and launchd job, the release
// site, the bundle's signature check and the unified install with the console user's menu.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file.h"
#include "cli/guardian/menu_agent_deps.h"
#include "cli/guardian/menu_reload.h"
#include "cli/release/update.h"
#include "cli/update/update_unified.h"
#include "guardian/store/store.h"
#include "guardian/update/journal.h"
#include "guardianapi/client.h"
#include "install/app_signature.h"
#include "install/guardian_unit.h"
#include "install/unified_install.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// The zero uid and empty home stand for no console user found; directInstallUnifiedUpdate still
// passes them to the install and then skips the menu reload, which needs a uid above 0.
struct consoleAccount {
  int uid = 0;
  int gid = 0;
  std::string home;
};

// Each failure is only a note: the install goes on without the login item's migration.
consoleAccount consoleAccountOrNote(const base::Context& ctx, std::ostream& out) {
  auto uid = consoleUserUID(ctx);
  if (!uid) {
    out << fmt::format("  (could not locate the console user, so the menu-bar login item was not migrated: {})\n",
                       uid.error().message());
    return {};
  }
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns its error number instead of setting errno, and returns 0 with a null result
  // when the uid has no entry, so both are checked and each gets its own text. The strings in pw
  // point into buffer, which therefore has to live until the home path is copied below.
  const int looked = ::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found);
  if (looked != 0 || found == nullptr) {
    out << fmt::format("  (looking up the console user failed, so the menu-bar login item was not migrated: {})\n",
                       looked != 0 ? base::ErrnoError(looked).message() : fmt::format("user: unknown userid {}", *uid));
    return {};
  }
  struct group gr{};
  struct group* group_found = nullptr;
  std::vector<char> group_buffer(16384);
  // The lookup only proves that the user's primary group exists; the gid handed back comes from
  // pw. A lookup error and an unknown gid give the same note here.
  if (::getgrgid_r(pw.pw_gid, &gr, group_buffer.data(), group_buffer.size(), &group_found) != 0 ||
      group_found == nullptr) {
    out << fmt::format("  (resolving the console user's group failed, so the menu-bar login item was not migrated: {})\n",
                       fmt::format("group: unknown groupid {}", pw.pw_gid));
    return {};
  }
  // A null home directory becomes an empty string, since std::string must not be built from a null
  // pointer.
  return consoleAccount{*uid, static_cast<int>(pw.pw_gid), pw.pw_dir ? pw.pw_dir : ""};
}

base::Status directInstallUnifiedUpdate(const base::Context& ctx, const std::string& bundle,
                                        const std::string& config_path) {
  const consoleAccount console = consoleAccountOrNote(ctx, std::cout);
  auto installed = install::UnifiedInstall({.BundlePath = bundle,
                                            .ConfigPath = config_path,
                                            .ConsoleHome = console.home,
                                            .ConsoleUID = console.uid,
                                            .ConsoleGID = console.gid});
  if (!installed) return base::Fail(installed.error());
  // With uid 0, the value left by a failed lookup, the reload is skipped. A reload that fails is
  // printed as a note and the update still returns success, because the files are in place by now.
  if (console.uid > 0) {
    if (auto menu = ensureMacOSMenuReloaded(ctx, console.uid, true, defaultMenuBootstrapDeps()); !menu) {
      std::cout << fmt::format("  (the menu bar could not be reloaded; it takes effect after the next login: {})\n",
                               menu.error().message());
    }
  }
  return base::Ok();
}

}  // namespace

unifiedUpdateDeps defaultUnifiedUpdateDeps(std::string version) {
  // Copied into the download lambda below, so the returned dependencies do not refer to this
  // function's locals.
  const releaseSite site = builtReleaseSite(httpClient{});
  return unifiedUpdateDeps{
      .isRoot = [] { return ::geteuid() == 0; },
      .version = std::move(version),
      .readPackageFile = [](const std::string& path) { return readLocalPackageFile(path, kMaxReleaseDownloadBytes); },
      .download =
          [site](const base::Context& ctx, const std::string& tag, const releasemanifest::Asset& asset)
          -> base::Result<std::string> {
        const auto want = static_cast<std::uint64_t>(asset.Size);
        // A negative size turns into a huge unsigned number in the cast, so the sign is tested on
        // the original value. Past this check want came from a non-negative size, so the want + 1
        // below cannot wrap.
        if (asset.Size < 0 || want > kMaxReleaseDownloadBytes) {
          return base::Fail(base::Errorf("the release asset {} of {} bytes is over the limit of {} bytes", asset.Name,
                                         asset.Size, kMaxReleaseDownloadBytes));
        }
        return downloadBytesReporting(ctx, site.client, releaseFileURL(site, tag, asset.Name),
                                      [](const std::string& line) { printDownloadProgress(line); }, want + 1);
      },
      .verifySignature = install::VerifyMacOSAppSignature,
      .status =
          [](const base::Context& ctx) {
            return guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), 2s).GetStatus(ctx);
          },
      .guardianLoaded = install::GuardianLoaded,
      .update =
          [](const base::Context& ctx, const guardianapi::UpdateRequest& request) {
            return guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), 180s).Update(ctx, request);
          },
      .settledOutcome =
          [](const base::Context& ctx, const std::string& transaction_id) {
            // The restarted Guardian settles the update within its first recovery pass.
            auto [bounded, cancel] = base::WithTimeout(ctx, 90s);
            // Stays empty until a receipt with this transaction's ID has a non-empty outcome, and
            // is returned empty when the 90 seconds or the caller's context run out first.
            std::string outcome;
            guardian::Store store(guardian::DefaultPaths());
            while (outcome.empty() && !bounded.Err()) {
              // A receipt that cannot be read, is absent or does not parse counts as not there yet
              // and is tried again. One left by an earlier update is told apart by its transaction
              // ID.
              if (auto loaded = store.LoadReceipt(); loaded && *loaded) {
                auto receipt = guardian::ReceiptFromJson(**loaded);
                if (receipt && receipt->TransactionID == transaction_id) outcome = receipt->Outcome;
              }
              if (outcome.empty()) (void)bounded.Wait(500ms);
            }
            cancel();
            return outcome;
          },
      .randomBytes = []() -> base::Result<std::array<std::uint8_t, 4>> {
        const std::string bytes = base::RandomBytes(4);
        // The four indexed reads below rely on this length.
        if (bytes.size() != 4) return base::Fail(base::Error("the system's random source gave no bytes"));
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(bytes[0]), static_cast<std::uint8_t>(bytes[1]),
                                           static_cast<std::uint8_t>(bytes[2]), static_cast<std::uint8_t>(bytes[3])};
      },
      .directInstall =
          [](const std::string& bundle, const std::string& config_path) {
            // The callback takes no context, so the install runs under a background one, detached
            // from the context of the update that calls it.
            return directInstallUnifiedUpdate(base::Context::Background(), bundle, config_path);
          },
      .out = &std::cout,
      .err = &std::cerr,
  };
}

}  // namespace trelm::cli
