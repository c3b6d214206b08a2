// Fleet enrollment codes: a trelm:// code that joins a device to a fleet.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::trelmlink {

inline const base::Sentinel ErrNotEnrollment{"不是 trelm 舰队接入码"};

namespace detail {
// Told to whoever pastes an enrollment code where a server link belongs.
inline const base::Sentinel errEnrollmentCode{"这是 trelm 舰队接入码,请用 trelm fleet join"};
}  // namespace detail

// Inflated enrollment JSON above this many bytes is refused.
inline constexpr std::size_t kMaxEnrollmentJSON = 256 * 1024;

struct EnrollCredential {
  std::string uuid;          // VLESS user ID on the fleet's servers
  std::string hy2_password;  // hysteria2 password; may be empty

  bool operator==(const EnrollCredential&) const = default;
};

struct Enrollment {
  std::string fleet_id;
  std::string admin;
  std::string sign_pub;    // administrator's Ed25519 public key
  std::string member_key;  // the member's 32-byte key
  std::string member;
  EnrollCredential cred;
  std::string manifest;  // sealed fleet manifest
  std::string device;                  // device slot; may be empty
  std::optional<EnrollCredential> device_cred;  // replaces cred on that device

  bool operator==(const Enrollment&) const = default;
};

base::Result<std::string> EncodeEnrollment(const Enrollment& enrollment);

// Fails with ErrNotEnrollment for anything that is not an enrollment code.
base::Result<Enrollment> DecodeEnrollment(std::string_view code);

}  // namespace trelm::trelmlink
