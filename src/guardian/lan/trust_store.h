// The keys of the phones paired with the router, kept in "router-trust.json" beside the
// configuration: at most 16 entries in the order they were added, each named by its key id.
// Every read-modify-write runs under the store's own lock; a file that cannot be read or
// decoded trusts nobody and is never overwritten.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "guardian/configedit/edit_lock.h"

namespace trelm::guardian::lan {

inline constexpr std::string_view kTrustFile = "router-trust.json";
inline constexpr std::size_t kMaxTrustEntries = 16;
inline constexpr std::string_view kRoleManager = "manager";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kSourcePairing = "pairing";

// The public form of an entry; the key itself is never shown.
struct LANTrustedKey {
  std::string KeyID;
  std::string Role;
  std::string Source;
  std::string Name;
  base::TimePoint AddedAt;
};
base::json::Value ToJson(const LANTrustedKey& key);

struct LanTrustEntry {
  std::string KeyID;
  // The DER SubjectPublicKeyInfo of a P-256 key, standard base64 with padding.
  std::string Key;
  std::string Role;
  std::string Source;
  std::string Name;
  base::TimePoint AddedAt;

  LANTrustedKey Public() const;
};

// The first 8 bytes of the SHA-256 of the SubjectPublicKeyInfo, lower-case hex.
std::string LanKeyID(std::string_view spki_der);

class LanTrustStore {
 public:
  // Its writes take the daemon's one edit lock: two stores over the same file (a LAN API
  // rebuilt while a pairing finishes) still never lose an entry.
  LanTrustStore(std::string path, ConfigEditLock& edits) : path_(std::move(path)), edits_(edits) {}
  LanTrustStore(const LanTrustStore&) = delete;
  LanTrustStore& operator=(const LanTrustStore&) = delete;

  const std::string& path() const { return path_; }

  // Without the lock, for callers that hold it (Lock) across one read-modify-write.
  base::Result<std::vector<LanTrustEntry>> Load() const;
  base::Status Save(const std::vector<LanTrustEntry>& entries) const;
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return edits_.Hold(); }

  base::Result<std::vector<LanTrustEntry>> List();
  // Not found also when the file cannot be read (logged: nobody is trusted then).
  std::pair<LanTrustEntry, bool> Find(std::string_view key_id);
  // Replaces an entry of the same key id (which moves to the end); refuses a 17th key.
  base::Status Add(LanTrustEntry entry);
  // Whether an entry was removed; nothing is written when none was.
  base::Result<bool> Remove(std::string_view key_id);

 private:
  const std::string path_;
  ConfigEditLock& edits_;
};

}  // namespace trelm::guardian::lan
