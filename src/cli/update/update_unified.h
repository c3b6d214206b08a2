// `trelm update` on the unified macOS layout: the full package verified, then installed by
// this command while protection is off (the direct route), or staged for the Guardian, which
// swaps the Core behind its barrier and rolls back by itself, while protection is on (the
// guarded route).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/requests.h"
#include "guardianapi/status.h"
#include "install/macos_package.h"
#include "releasemanifest/releasemanifest.h"

namespace trelm::cli {

struct updateFlags;

inline constexpr std::string_view kUpdateStagingRoot = "/var/lib/trelm/update/staging";
inline constexpr std::string_view kDirectWorkRoot = "/var/lib/trelm";

enum class unifiedRoute { kDirect, kGuardian };

struct unifiedUpdateDeps {
  std::function<bool()> isRoot;
  // The running program's version.
  std::string version;
  std::function<base::Result<std::string>(const std::string& path)> readPackageFile;
  // The asset's bytes from the latest tag's folder, at most one byte past its size, with
  // progress lines on standard error.
  std::function<base::Result<std::string>(const base::Context&, const std::string& tag,
                                          const releasemanifest::Asset& asset)>
      download;
  std::function<base::Status(const std::map<std::string, std::string>& app)> verifySignature;
  // GET /v1/status within 2 s.
  std::function<base::Result<guardianapi::Status>(const base::Context&)> status;
  std::function<base::Result<bool>(const base::Context&)> guardianLoaded;
  // POST /v1/update: connect within 1 s, 180 s for the whole request.
  std::function<base::Result<guardianapi::UpdateResult>(const base::Context&, const guardianapi::UpdateRequest&)>
      update;
  // After a request that got no answer (the Guardian stopped during the hand-over): how the
  // update of this transaction was closed, "committed" or "rolled_back", once a Guardian has
  // settled it, waiting a bounded time; empty when it was not.
  std::function<std::string(const base::Context&, const std::string& transaction_id)> settledOutcome;
  std::function<base::Result<std::array<std::uint8_t, 4>>()> randomBytes;
  std::string stagingRoot = std::string(kUpdateStagingRoot);
  std::string workRoot = std::string(kDirectWorkRoot);
  // Installs the unpacked bundle as the whole system (console user, unified install, menu).
  std::function<base::Status(const std::string& bundle, const std::string& config_path)> directInstall;
  // The client configuration whose servers the start-failure notes name.
  std::string configPath = "/etc/trelm/config.yaml";
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The route for what the Guardian's status read and launchd's answer say.
base::Result<unifiedRoute> decideUnifiedUpdateRoute(const std::optional<base::Error>& status_error,
                                                    bool guardian_loaded, const guardianapi::Status& status);

// "update-<seconds>-<8 hex digits>".
std::string newUpdateTransactionID(std::int64_t seconds, const std::array<std::uint8_t, 4>& random);

// `manifest` is absent with `--package-file`.
base::Status updateUnifiedMacOS(const base::Context& ctx, const updateFlags& flags, const std::string& tag,
                                const releasemanifest::Manifest* manifest, const unifiedUpdateDeps& deps);

// The package named by `--package-file`: a regular file of at most `limit` bytes. Anything
// else (a FIFO, a device, a folder) is refused without waiting on it.
base::Result<std::string> readLocalPackageFile(const std::string& path, std::size_t limit);

// Every file of the app map under `bundle`, executables 0755, others 0644.
base::Status writeMacOSAppTree(const std::string& bundle, const std::map<std::string, std::string>& app);

// The product's: this Mac's Guardian, launchd, the release site and the console user.
unifiedUpdateDeps defaultUnifiedUpdateDeps(std::string version);

}  // namespace trelm::cli
