// The members of one JSON object with the exact bytes of each value as they stand in the
// text, for a value that must be kept byte for byte (signed, or embedded as produced).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_syntax.h"

namespace trelm::base::json {

struct MemberSpan {
  std::string key;         // decoded
  std::string_view value;  // the value's bytes in the text, without surrounding white space
};

// The top-level members of `text`, which must be one JSON object (white space around it
// allowed), in the order written; a key written twice appears twice. Values nested deeper
// than max_depth are refused as CheckSyntax refuses them, and so is anything that is not
// exactly one valid object ("json: text is not an object" for another value). The spans
// point into `text`.
Result<std::vector<MemberSpan>> ObjectMemberSpans(std::string_view text,
                                                  std::size_t max_depth = kMaxDepth);

// The value of the last member named `key` (the one a decoder keeps), or an empty view.
std::string_view LastMemberValue(const std::vector<MemberSpan>& members, std::string_view key);

}  // namespace trelm::base::json
