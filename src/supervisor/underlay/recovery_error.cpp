#include "supervisor/underlay/recovery_error.h"

#include <array>

#include <fmt/format.h>

namespace trelm::supervisor {

base::Error NewPathRecoveryError(std::string_view code, std::string detail) {
  base::Error err(fmt::format("{}: {}", code, detail));
  err.WithDetail(PathRecoveryError{std::string(code), std::move(detail)});
  return err;
}

bool StablePathRecoveryCode(std::string_view code) {
  static constexpr std::array kStable = {
      kCodeCaptureInvalid,      kCodeCaptureMissing,      kCodeRecoveryFailed,
      kCodeNetworkUnavailable,  kCodeVerificationFailed,  kCodeRecoveryUnavailable,
      kCodeUnderlayUnavailable, kCodeTransportUnavailable, kCodeUnderlayRebindFailed};
  for (std::string_view stable : kStable) {
    if (code == stable) return true;
  }
  return false;
}

namespace detail {
std::string pathRecoveryErrorCode(const base::Error& err) {
  const auto* found = base::As<PathRecoveryError>(err);
  if (found != nullptr && StablePathRecoveryCode(found->Code)) return found->Code;
  return std::string(kCodeRecoveryFailed);
}
}  // namespace detail

}  // namespace trelm::supervisor
