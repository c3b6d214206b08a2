// A short relative time text ("5 min. ago", "in 2 hr.", "3分钟前"), as the system's relative
// date formatter words it in the short units style.
#pragma once

#include <string>

#include "base/time_text.h"
#include "core/texts/localization.h"

namespace trelm::menu {

std::string shortRelativeTime(base::TimePoint at, base::TimePoint now, MenuLanguage language);

}  // namespace trelm::menu
