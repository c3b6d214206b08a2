// The error of a failed path-recovery stage: a stable code and what exactly failed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::supervisor {

inline constexpr std::string_view kCodeCaptureInvalid = "capture_invalid";
inline constexpr std::string_view kCodeCaptureMissing = "capture_missing";
inline constexpr std::string_view kCodeRecoveryFailed = "recovery_failed";
inline constexpr std::string_view kCodeNetworkUnavailable = "network_unavailable";
inline constexpr std::string_view kCodeVerificationFailed = "verification_failed";
inline constexpr std::string_view kCodeRecoveryUnavailable = "recovery_unavailable";
inline constexpr std::string_view kCodeUnderlayUnavailable = "underlay_unavailable";
inline constexpr std::string_view kCodeTransportUnavailable = "transport_unavailable";
inline constexpr std::string_view kCodeUnderlayRebindFailed = "underlay_rebind_failed";

// The payload that marks an error as a recovery failure; its text is "code: detail".
struct PathRecoveryError {
  std::string Code;
  std::string Detail;
};

base::Error NewPathRecoveryError(std::string_view code, std::string detail);

// Whether `code` is one of the nine codes that clients may rely on.
bool StablePathRecoveryCode(std::string_view code);

namespace detail {
// The stable code the error carries, else "recovery_failed".
std::string pathRecoveryErrorCode(const base::Error& err);
}  // namespace detail

}  // namespace trelm::supervisor
