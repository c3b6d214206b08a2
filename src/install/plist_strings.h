// The <string> values of a property list, read as a stream of XML tokens, for reading back
// the arguments an older unit starts its program with. The scan never backtracks and keeps a
// bounded element stack; a malformed token ends it with what was collected so far.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::install {

// Each run of character data inside a <string> element, entities decoded, in order.
std::vector<std::string> plistStringValues(std::string_view text);

// The value right after the first "/usr/local/bin/trelm" that has one after it: the first
// argument of a legacy unit's program. Empty when there is none.
std::string launchdExecStartCmd(std::string_view text);

}  // namespace trelm::install
