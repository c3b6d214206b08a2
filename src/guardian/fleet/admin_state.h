// The fleet administrator's record "admin.json": the fleet's signing key, its servers, its
// members with their keys and credentials. It is a secret file, read fresh for every use and
// written whole, only under fleetAdminMu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "config/config.h"
#include "fleet/records.h"

namespace trelm::guardian {

struct adminSlot {
  std::string id;
  fleet::Credential cred;
  std::vector<std::string> ready;
  std::string state;  // "spare", "issued" or "removed"
  std::string name;
  std::int64_t issued_at = 0;
  bool operator==(const adminSlot&) const = default;
};

struct adminServer {
  std::string id;
  std::string name;
  std::string ssh;
  std::string match_key;
  bool operator==(const adminServer&) const = default;
};

struct adminMember {
  std::string name;
  std::string key;  // 32 bytes
  fleet::Credential cred;
  std::vector<std::string> ready;
  bool revoked = false;
  std::vector<adminSlot> slots;
  bool shared_retired = false;
  bool operator==(const adminMember&) const = default;
};

struct adminState {
  std::string fleet_id;
  std::string admin;
  std::string sign_priv;  // 64 bytes: seed then public key
  std::int64_t version = 0;
  std::vector<adminServer> servers;
  std::vector<adminMember> members;
  std::string self;
  bool operator==(const adminState&) const = default;
};

inline const base::Sentinel errAdminStateIncomplete{"admin.json is missing its fleet id or signing key"};

// The one lock of every read-modify-write of "admin.json" in this process. Not re-entrant.
std::mutex& fleetAdminMu();

// "<config dir>/fleet/admin.json".
std::string adminStatePath(std::string_view config_path);

// The record's JSON value, keys in the file's order.
base::json::Value adminStateJSON(const adminState& state);
// "admin.json is not valid: %w" for content that does not decode; errAdminStateIncomplete.
base::Result<adminState> decodeAdminState(std::string_view text);

struct loadedAdminState {
  adminState state;
  bool exists = false;
};
// A missing file: not an administrator, no error.
base::Result<loadedAdminState> loadAdminState(const std::string& path);

// Any fleet file that holds keys or credentials: parent folders 0700 (also an existing
// parent), the file written atomically with mode 0600.
base::Status saveFleetSecret(const std::string& path, const base::json::Value& value);
base::Status saveAdminState(const std::string& path, const adminState& state);

// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);
// A version-4 UUID and a Hysteria2 password of 32 hexadecimal digits.
fleet::Credential newMemberCredential();
adminState newAdminState(std::string_view admin_name);
adminMember newAdminMember(std::string_view name);

// The name trimmed; none when empty, not UTF-8, over 64 code points or holding a control
// character. The rule of administrator, member, self and device names.
std::optional<std::string> validAdminName(std::string_view name);
// The target trimmed; none when empty, starting with "-", over 255 bytes, or holding white
// space or a control character.
std::optional<std::string> validSSHTarget(std::string_view target);
// Member names compare under simple case folding.
bool sameMemberName(std::string_view a, std::string_view b);

// The member whose name is the trimmed name under simple case folding.
adminMember* findAdminMember(adminState& state, std::string_view name);

base::Result<config::Config> readFleetConfig(const std::string& config_path);

// The configured server a fleet server stands for: by name (same-name rule), else the one
// configured link with the record's match key; none when two links carry that key.
std::optional<config::Server> adminConfigServer(const std::vector<config::Server>& servers,
                                                const adminServer& record);

// The 32-byte public half of the signing key.
std::string adminPublicKey(const adminState& state);

}  // namespace trelm::guardian
