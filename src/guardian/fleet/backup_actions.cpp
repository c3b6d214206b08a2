// backup and restore.
#include "base/log.h"
#include "base/utf8.h"
#include "guardian/fleet/backup.h"
#include "guardian/fleet/fleet_actions.h"
#include "guardian/fleet/fleet_view.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMinPassphraseRunes = 8;

// Code points, counting each byte of invalid UTF-8 as one.
std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    auto rune = base::DecodeRune(text);
    // Stepping one byte over an undecodable one guarantees progress, so the loop ends on any
    // input.
    text.remove_prefix(rune ? rune->width : 1);
    ++count;
  }
  return count;
}

}  // namespace

// The passphrase is checked before the record is read, so a short one answers 400 even where no
// fleet exists.
fleetReply fleetBackup(const fleetActionEnv& env, const guardianapi::FleetRequest& request) {
  if (RuneCount(request.Passphrase) < kMinPassphraseRunes) return fleetCodeReply(400, "fleet_weak_passphrase");
  auto loaded = loadAdminState(env.admin_path);
  if (!loaded) return fleetFailed("backup", loaded.error());
  // A missing record is a successful load with exists false, so it needs its own answer.
  if (!loaded->exists) return fleetCodeReply(409, "fleet_not_initialized");
  auto blob = sealAdminBackup(request.Passphrase, loaded->state);
  if (!blob) return fleetFailed("backup", blob.error());
  guardianapi::FleetResponse view = fleetView(loaded->state);
  view.Blob = std::move(*blob);
  return fleetOK(view);
}

// The blob is opened before the lock is taken, so the slow key derivation does not hold up other
// holders. From there the lock covers the load, the check and the save, so no other holder can
// create a record in between.
fleetReply fleetRestore(const fleetActionEnv& env, const guardianapi::FleetRequest& request,
                        const std::function<std::unique_lock<std::mutex>()>& locked) {
  auto restored = openAdminBackup(request.Blob, request.Passphrase);
  if (!restored) {
    if (base::Is(restored.error(), errWrongPassphrase)) return fleetCodeReply(400, "fleet_wrong_passphrase");
    if (base::Is(restored.error(), errNotABackup)) return fleetCodeReply(400, "fleet_not_a_backup");
    return fleetFailed("restore", restored.error());
  }
  auto hold = locked();
  auto current = loadAdminState(env.admin_path);
  // Force also gets past a record that cannot be read. In that case replaced is false, although a
  // file is overwritten, because nothing was loaded from it.
  if (!current && !request.Force) return fleetFailed("restore", current.error());
  const bool replaced = current && current->exists;
  if (replaced && !request.Force) return fleetCodeReply(409, "fleet_already_initialized");
  if (auto saved = saveAdminState(env.admin_path, *restored); !saved) return fleetFailed("restore", saved.error());
  base::Log("guardian_fleet_restored fleet_id={} forced={} replaced={}", restored->fleet_id, request.Force, replaced);
  return fleetOK(fleetView(*restored));
}

}  // namespace trelm::guardian
