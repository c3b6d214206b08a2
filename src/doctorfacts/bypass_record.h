// What the doctor reads of the Core's record of its bypass routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::doctorfacts {

// The destinations a record's bytes list: a JSON array of texts, null for none.
base::Result<std::vector<std::string>> ParseBypassRecord(std::string_view bytes);

}  // namespace trelm::doctorfacts
