// The status the manager publishes at one step of a protection change, composed afresh: the
// desired state, the phase, the protection state and the Core it runs with, if any. Publishing
// fills in the DNS fields and the reconcile report.
#pragma once

#include <cstdint>
#include <string_view>

#include "guardianapi/status.h"

namespace trelm::guardian {

guardianapi::Status ComposeStatus(std::string_view desired, std::string_view phase, std::string_view protection,
                                  std::int64_t core_pid = 0, std::string_view core_version = {});

}  // namespace trelm::guardian
