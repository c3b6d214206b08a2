// What the system claims about protection held against what the machine shows: each
// contradiction one Divergence, its note in Simplified Chinese as it is shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/time_text.h"
#include "observe/observed_state.h"

namespace trelm::observe {

struct HoldIntent {
  std::string Reason;
  base::TimePoint ExpiresAt = base::ZeroTime();
};

// What the user asked for.
struct Intent {
  std::string Desired;  // "on" or "off"
  std::optional<HoldIntent> Hold;
};

// What the Guardian claims; only Protection is compared.
struct Believed {
  std::string Protection;  // such as "protected" or "blocked"
  std::string Phase;
  std::string LastError;
};

struct Divergence {
  std::string Field;     // the observed item
  std::string Believed;  // the claim it contradicts
  std::string Observed;  // "true", "false" or "unknown"
  std::string Note;
  bool operator==(const Divergence&) const = default;
};

// Every contradiction, each item at most once (the first rule naming it wins); an item not
// applicable is never named, and a hold in force explains a silent Core socket. Empty when
// everything agrees.
std::vector<Divergence> Diverge(const Intent& intent, const ObservedState& observed, const Believed& believed);

// "field", "believed", "observed", "note".
base::json::Object ToJson(const Divergence& divergence);

}  // namespace trelm::observe
