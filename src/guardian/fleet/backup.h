// The administrator's record sealed under a passphrase: "qzfb", the digit "1", a 16-byte
// scrypt salt, a 12-byte nonce, then the AES-256-GCM ciphertext of the record's compact JSON
// with its tag; the 5-byte header is the associated data. The key is scrypt with N = 2^17,
// r = 8, p = 1 (128 MiB of memory), fixed by the format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "guardian/fleet/admin_state.h"

namespace trelm::guardian {

inline const base::Sentinel errNotABackup{"not a trelm fleet backup"};
inline const base::Sentinel errWrongPassphrase{"wrong passphrase, or the backup was altered"};

inline constexpr std::size_t kMinBackupBytes = 49;

base::Result<std::string> sealAdminBackup(std::string_view passphrase, const adminState& state);
base::Result<adminState> openAdminBackup(std::string_view blob, std::string_view passphrase);

}  // namespace trelm::guardian
