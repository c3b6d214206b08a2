// Acting on an artifact under a name only when its fingerprint is the one recorded for that
// name, through a handle on its folder: what was planted or changed there is never moved into
// place or deleted, and a rename that would leave an unknown artifact under one of the
// Guardian's names is undone before the failure is returned.
#pragma once

#include <string_view>

#include "base/error.h"
#include "guardian/update/fingerprint.h"
#include "install/install_transaction.h"

namespace trelm::guardian {

// Absent: false. Present with the expected (valid) fingerprint: true. Anything else under the
// name: "update_artifact_substituted".
base::Result<bool> optionalKnownFingerprintAt(int dir_fd, std::string_view name, const artifactFingerprint& expected);
// As above with absence "update_artifact_missing".
base::Status requireKnownFingerprintAt(int dir_fd, std::string_view name, const artifactFingerprint& expected);
// Renames `name` to the absent `discard` ("update_recovery_residue_present" when taken) and
// keeps it there only when it carries `expected`; otherwise renames it back and fails with
// "update_artifact_substituted".
base::Status moveKnownAside(int dir_fd, std::string_view name, std::string_view discard,
                            const artifactFingerprint& expected);
// Removes `name` by way of `name` + ".guardian-cleanup", finishing a removal a crash
// interrupted; for an artifact that never existed (an invalid expected fingerprint) both
// names must be absent ("update_cleanup_identity_missing"). Before a removal starts, the
// identity of the entry under the cleanup name is recorded in the private folder
// `marker_dir_fd` (when it is 0 or more), so a removal cut short, whose remains no longer
// carry the fingerprint, is recognised by that identity and finished.
base::Status removeKnownAt(int dir_fd, std::string_view name, const artifactFingerprint& expected,
                           int marker_dir_fd = -1);

// Records, in the private folder `marker_dir_fd`, the identity of the entry now under `name`
// in `dir_fd`, flushed, before the Guardian writes or removes what is in it.
base::Status markEntry(int marker_dir_fd, int dir_fd, std::string_view name);
// Records, before the Guardian creates an entry under `name`, that it is about to: a crash
// before markEntry then leaves an empty entry that is recognised as its own.
base::Status markPending(int marker_dir_fd, std::string_view name);
// When the entry under `name` has the identity a marker recorded (or is empty under a pending
// marker), it is the Guardian's own work cut short: it is removed with everything in it and
// the marker dropped (true).
base::Result<bool> removeMarkedEntry(int dir_fd, std::string_view name, int marker_dir_fd);
void dropMarker(int marker_dir_fd, std::string_view name);
// The marks an update's install transaction leaves in the transaction's private staging folder
// `staging`, opened afresh for each since the transaction itself creates it; while it is not
// a private folder of root's nothing is recorded, as the recovery then reads no markers.
install::sideEntryMarks updateSideEntryMarks(std::string staging);

// Renames within one folder without ever replacing an entry.
base::Status renameWithin(int dir_fd, std::string_view from, std::string_view to);
// Whether anything (of any kind) is under the name.
base::Result<bool> presentAt(int dir_fd, std::string_view name);

}  // namespace trelm::guardian
