// The user's routing rules in the configuration: listing them, editing them with the rule
// editor's checks, and switching a preset's group of patterns on or off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "policy/edit.h"

namespace trelm::setup {

struct RuleSet {
  std::vector<std::string> Direct;
  std::vector<std::string> Proxy;
};

// The "direct" and "proxy" items of every mapping entry of "rules", in file order, as
// written. No "rules" (or one that is no sequence) gives empty lists.
base::Result<RuleSet> ListRules(std::string_view path);
// The same of the configuration's bytes, already read from path.
base::Result<RuleSet> ListRulesIn(std::string_view path, std::string bytes);

// Applies the rule editor's request and writes the file only when it changed; the editor's
// refusals (policy::ErrInvalidPattern, ErrRiskyDirect, CoveredError) come back unchanged.
base::Result<bool> EditRules(std::string_view path, const policy::Request& request);

// On: appends to the first list of kind the patterns it lacks (compared trimmed, lower-cased);
// off: removes them from every list of kind. The file is rewritten either way. The kind must
// be "direct" or "proxy"; each pattern must parse, else nothing is read.
base::Status ApplyGroup(std::string_view path, std::string_view kind, const std::vector<std::string>& patterns,
                        bool on);

}  // namespace trelm::setup
