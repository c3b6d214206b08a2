// How long ago something happened, in the few words a status line has room for.
#pragma once

#include <string>

#include "base/time_text.h"

namespace trelm::cli {

// "" under 2 minutes, "%dm ago" under an hour, "%dd ago" from a day, else "%dh ago".
std::string humanAge(base::TimePoint then, base::TimePoint now);

}  // namespace trelm::cli
