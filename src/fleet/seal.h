// The two sealed blob formats of the fleet: the manifest ("qzfl"), signed by the
// administrator and sealed for one member, and the report ("qzfr"), sealed by a member's
// device for the administrator. Both are "magic", the version digit "1", a 12-byte nonce and
// the AES-256-GCM ciphertext with its tag, bound to the identifier the blob is stored under.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fleet/keys.h"
#include "fleet/records.h"

namespace trelm::fleet {

inline const base::Sentinel ErrWrongKey{
    "this blob was sealed with a different member key, or it was altered"};
inline const base::Sentinel ErrBadSignature{"fleet manifest signature does not verify"};

// The blob of a manifest signed with the administrator's 64-byte Ed25519 key (seed then
// public key; "bad signing key" for another length) and sealed under the member's key.
base::Result<std::string> Seal(std::string_view signing_key, const Manifest& manifest,
                               const MemberKey& key);
// The manifest of a blob sealed for this member and signed by the administrator whose
// 32-byte public key is given. Checks in order: "bad fleet public key", "not a trelm fleet
// blob", ErrWrongKey, the envelope's JSON, ErrBadSignature, the manifest's JSON.
base::Result<Manifest> Open(std::string_view public_key, std::string_view blob, const MemberKey& key);

// A status or diagnostic report sealed under the member's report key, bound to `id`.
base::Result<std::string> SealReport(std::string_view id, const DeviceStatus& status,
                                     const MemberKey& key);
base::Result<std::string> SealReport(std::string_view id, const Diagnostic& diagnostic,
                                     const MemberKey& key);
// Fills the record from a report blob stored under `id`: "not a trelm fleet report blob",
// ErrWrongKey or the record's JSON failure. The record is left as it was on failure.
base::Status OpenReport(std::string_view id, std::string_view blob, DeviceStatus& status,
                        const MemberKey& key);
base::Status OpenReport(std::string_view id, std::string_view blob, Diagnostic& diagnostic,
                        const MemberKey& key);

}  // namespace trelm::fleet
