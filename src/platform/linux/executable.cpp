// Linux keeps the file name given to exec in the auxiliary vector (AT_EXECFN), which is what
// macOS reports as the executable path.
#include "platform/executable.h"

#include <sys/auxv.h>

namespace trelm::platform {

std::optional<std::string> StartedExecutable() {
  const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace trelm::platform
