/*
 * Puts trelm's routing rules into a sing-box server config and reports whether they are there.
 * srvgen classifies and rewrites the document, while the functions here read the file, decide
 * whether a custom route is kept and get the result onto disk. The `server harden` command and the
 * sync route step share one locked path that ends in the safe rewrite. The start-time path instead
 * writes a temporary file, has the given check judge it and renames it over the config.
 */
#include "serverhost/harden.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/system_error.h"
#include "serverhost/config_lock.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {
namespace {

// 16 MiB: 16 << 20 is 16777216 bytes. Each read of the config here uses this cap.
constexpr std::size_t kMaxCoreConfigBytes = std::size_t{16} << 20;
constexpr std::string_view kNotHardened = "trelm server: not hardened: ";

// Removes the temporary file on every way out.
class tempFile {
 public:
  explicit tempFile(std::string path) : path_(std::move(path)) {}
  // After a successful rename nothing is left at this path, so the removal simply fails; its
  // result is ignored for that reason.
  ~tempFile() { std::remove(path_.c_str()); }
  // A copy would be a second owner that deletes the same path.
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two callers differ only in keep_custom. A kept custom route and an already hardened config
// are successes with their own text, so a good result doesn't mean that the file was written.
base::Result<std::string> hardenUnderLock(std::string_view path, std::string_view lock_path,
                                          serverHost& host, bool keep_custom) {
  // Taken before the read, so that the text passed on as the previous config was read under the
  // lock.
  auto lock = serverConfigLock::Acquire(lock_path);
  if (!lock) return base::Fail(lock.error());
  auto previous = base::ReadFileLimited(path, kMaxCoreConfigBytes);
  // A missing file gets its own message, since it usually means another kind of server; other read
  // errors pass through as they are.
  if (!previous && base::IsErrno(previous.error(), ENOENT)) {
    return base::Fail(base::Errorf(
        "no sing-box server config at {}: this command is for reality / hysteria2 servers "
        "installed with trelm server install (a brook server is not covered)",
        path));
  }
  if (!previous) return base::Fail(previous.error());
  if (keep_custom) {
    // A failed classification is not reported here: Harden gets the same text next, and its error
    // is returned with the path.
    if (auto state = srvgen::HardenState(*previous); state && *state == "custom") {
      return std::string(kCustomRouteNote);
    }
  }
  auto hardened = srvgen::Harden(*previous);
  if (!hardened) return base::Fail(base::Errorf("reading {}: {}", path, hardened.error()));
  // Leaving before the rewrite spares a second run the restart of the server.
  if (!hardened->changed) return std::string("✓ This server is already hardened; nothing changed.");
  if (auto done = rewriteServerConfigSafely(path, *previous, hardened->doc, host); !done) {
    return base::Fail(done.error());
  }
  return std::string(
      "✓ Hardened: connections through the tunnel can no longer reach this server's local "
      "services, private network or cloud metadata address. Keys and users are unchanged.");
}

}  // namespace

base::Result<std::string> hardenServerConfig(std::string_view path, std::string_view lock_path,
                                             serverHost& host) {
  return hardenUnderLock(path, lock_path, host, false);
}

// Only reads the config. An early return hands back the check with its Status still empty.
doctor::Check serverHardenCheck(const std::string& path) {
  doctor::Check check{.Name = "hardened", .Status = "", .Detail = "", .Hint = "",
                      .DetailPhrase = std::nullopt, .HintPhrase = std::nullopt};
  auto current = base::ReadFileLimited(path, kMaxCoreConfigBytes);
  if (!current) return check;
  auto state = srvgen::HardenState(*current);
  if (!state) return check;
  if (*state == "hardened") {
    check.Status = doctor::kOK;
    check.Detail = "connections through the tunnel cannot reach this server's local services or private network";
  } else if (*state == "custom") {
    check.Status = doctor::kWarn;
    check.Detail = "the sing-box config has its own route rules instead of trelm's hardening rules";
    check.Hint = "sudo trelm server harden (replaces them with trelm's)";
  } else {
    // The remaining state, such as a config with no route at all.
    check.Status = doctor::kWarn;
    check.Detail =
        "anyone with a link can reach this server's local services, private network and cloud "
        "metadata address through the tunnel; trelm adds the rules the next time the trelm server "
        "starts";
    check.Hint = "sudo trelm server harden";
  }
  return check;
}

// The steps go write, check, rename, sync. The live config is untouched until the rename, so an
// earlier failure leaves the old one in force. Failures from hardening onward come back as text,
// while an unreadable, unclassifiable or already hardened config gives "".
std::string hardenServerConfigAtStart(const std::string& path, const configCheck& check) {
  auto current = base::ReadFileLimited(path, kMaxCoreConfigBytes);
  if (!current) return {};
  auto state = srvgen::HardenState(*current);
  if (!state || *state == "hardened") return {};
  if (*state == "custom") return std::string(kCustomRouteNote);
  auto hardened = srvgen::Harden(*current);
  if (!hardened) return fmt::format("{}{}", kNotHardened, hardened.error());
  // Next to the config, so the rename stays within one file system and replaces the file in one
  // step.
  tempFile candidate(path + ".harden.tmp");
  // The rename carries this owner-only mode over to the config itself.
  if (auto written = base::WriteFileAtomic(candidate.path(), hardened->doc, {.mode = 0600});
      !written) {
    return fmt::format("{}{}", kNotHardened, written.error());
  }
  if (auto checked = check(candidate.path()); !checked) {
    return fmt::format(
        "trelm server: not hardened (sing-box rejected the hardened config, so the current one is "
        "kept): {}",
        checked.error());
  }
  if (std::rename(candidate.path().c_str(), path.c_str()) != 0) {
    return fmt::format("{}{}", kNotHardened, base::PathError("rename", candidate.path(), errno));
  }
  // A rename is a change to the parent directory, which has to be synced for the new entry to
  // survive a power loss.
  if (auto synced = base::SyncPath(std::filesystem::path(path).parent_path().string()); !synced) {
    return fmt::format("{}{}", kNotHardened, synced.error());
  }
  return "trelm server: hardened this server: connections through the tunnel can no longer reach "
         "its local services, private network or cloud metadata address";
}

base::Result<std::string> hardenForSync(std::string_view path, std::string_view lock_path,
                                        serverHost& host) {
  return hardenUnderLock(path, lock_path, host, true);
}

// The store step runs only after the route step has succeeded, so the store is never started when
// the routing could not be prepared.
enableSyncResult enableSync(const std::function<base::Result<std::string>()>& route_step,
                            const std::function<base::Status()>& store_step) {
  auto route = route_step();
  if (!route) return {.text = {}, .status = base::Fail(route.error())};
  if (auto store = store_step(); !store) {
    // The route change is not undone, so its text is returned along with the error to tell the
    // user what was already done.
    return {.text = *route,
            .status = base::Fail(base::Errorf(
                "the server's routing is ready, but the sync store did not start: {}", store.error()))};
  }
  return {.text = fmt::format("{}\n✓ Rule sync is on: the store listens on 127.0.0.1:{} and is "
                              "reachable only through your tunnel.",
                              *route, srvgen::kSyncStorePort),
          .status = base::Ok()};
}

}  // namespace trelm::serverhost
