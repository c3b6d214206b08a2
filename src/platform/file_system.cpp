/*
 * Puts "/private" before "/var" and paths below it; matching "/var/" with its slash leaves
 * "/variable" alone.
 */
#include "platform/file_system.h"

namespace trelm::platform {

std::string LinkFreeSystemPath(std::string_view path, VarLocation where) {
  const bool under_var = path == "/var" || path.starts_with("/var/");
  if (where == VarLocation::kPrivateVar && under_var) return "/private" + std::string(path);
  return std::string(path);
}

}  // namespace trelm::platform
