// The new Trelm.app's code signature, checked by the system's signature tool before anything
// is installed: the bundle is written once to a temporary folder and "/usr/bin/codesign"
// verifies it there.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace trelm::install {

// Success at once for a bundle without "Contents/_CodeSignature/CodeResources"; otherwise
// "the new Trelm.app failed its signature check, so nothing was replaced: %s" with the tool's
// output, the temporary path shown as "Trelm.app". The temporary folder never outlives the call.
base::Status VerifyMacOSAppSignature(const std::map<std::string, std::string>& app);

}  // namespace trelm::install
