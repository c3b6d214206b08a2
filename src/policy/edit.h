// Rule edits: adding and removing direct or proxy patterns in the `rules` list of the
// configuration document, leaving comments, key order and everything else as it was.
// A direct rule that a proxy rule already covers is refused (proxy rules are consulted
// first, so it could never take effect), and so is a hazardous direct rule unless the
// caller accepts the risk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::policy {

inline const base::Sentinel ErrInvalidPattern{"invalid rule pattern"};
inline const base::Sentinel ErrRiskyDirect{"risky direct rule"};
inline const base::Sentinel ErrCoveredByOppositeMode{"rule is already covered by the opposite mode"};

struct Request {
  std::string Mode;  // "direct" or "proxy"
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  bool AllowRisk = false;  // accept hazardous direct rules
};

// The payload of an ErrCoveredByOppositeMode refusal (find it with base::As).
struct CoveredError {
  std::string Rule;      // the refused direct pattern's Text
  std::string Covering;  // the proxy entry that covers it, trimmed, as written
};

struct Edited {
  std::string Document;
  bool Changed = false;
};

// Applies the request to the document. The document must pass config::Parse before,
// and the result after, the edit. Without a change the input bytes come back as they
// are with Changed false; the caller writes the file only when Changed. Failures leave
// nothing half-edited; callers tell the refusals apart by the sentinels above.
base::Result<Edited> Apply(std::string_view document, const Request& request);

}  // namespace trelm::policy
