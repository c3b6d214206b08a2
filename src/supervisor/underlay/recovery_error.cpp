#include "supervisor/underlay/recovery_error.h"

#include <fmt/format.h>

#include "coreapi/client.h"

namespace trelm::supervisor {

base::Error NewPathRecoveryError(std::string_view code, std::string detail) {
  base::Error err(fmt::format("{}: {}", code, detail));
  err.WithDetail(PathRecoveryError{std::string(code), std::move(detail)});
  return err;
}

bool StablePathRecoveryCode(std::string_view code) {
  // The stable codes are part of the control protocol; the client package keeps the list.
  return coreapi::StablePathRecoveryCode(code).has_value();
}

namespace detail {
std::string pathRecoveryErrorCode(const base::Error& err) {
  const auto* found = base::As<PathRecoveryError>(err);
  if (found != nullptr && StablePathRecoveryCode(found->Code)) return found->Code;
  return std::string(kCodeRecoveryFailed);
}
}  // namespace detail

}  // namespace trelm::supervisor
