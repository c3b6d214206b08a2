/*
 * Reports "/var" as a real folder, so LinkFreeSystemPath rewrites nothing by default.
 */
#include "platform/file_system.h"

namespace trelm::platform {

VarLocation HostVarLocation() { return VarLocation::kVar; }

}  // namespace trelm::platform
