// Replacement of every match of a linear-time pattern, for the report package's redactions.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace trelm::report {

// Replaces every non-overlapping match, left to right, by what `replace` makes of its groups
// (group 0 the whole match; an unmatched group is empty).
std::string ReplaceEach(std::string_view text, const re2::RE2& re,
                        const std::function<std::string(std::span<const std::string_view>)>& replace);

}  // namespace trelm::report
