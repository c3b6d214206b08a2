// What the status watch reads of one status before it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::cli {

// What the start check reads of one status: the capabilities as sent (absent differs from
// empty) and the version that the refusals name.
struct watchProbe {
  std::string guardian_version;
  std::optional<std::vector<std::string>> capabilities;
};

// The probe a status reply holds; anything but a JSON object is refused. A version or
// capability that is not a text is passed over.
base::Result<watchProbe> readWatchProbe(std::string_view reply);

}  // namespace trelm::cli
