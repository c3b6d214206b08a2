// The user's own routing rules, `trelm direct` and `trelm proxy`, and the built-in presets:
// listed and changed through the Guardian, which validates a change, writes the
// configuration and applies it to the running Core without a reconnect when it can.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/requests.h"
#include "preset/preset.h"

namespace trelm::cli {

// "direct allowlist" or "forced-tunnel list".
std::string_view ruleListWord(std::string_view kind);

base::Status listRules(const base::Context& ctx, const std::string& socket, std::string_view kind,
                       std::ostream& out);

// patterns: as typed; none is a usage error naming kind and "add" or "rm".
base::Status editRules(const base::Context& ctx, const std::string& socket, std::string_view kind,
                       bool adding, const std::vector<std::string>& patterns, bool force,
                       std::ostream& out);

// The lines after a rule change the Guardian accepted.
std::string ruleChangeText(const guardianapi::RuleChange& change,
                           const guardianapi::RuleList& reply);
// "  Saved. ..." or "  Applied without a reconnect ...".
std::string appliedLine(const guardianapi::RuleList& reply);

// A refused change in the user's words; a risky direct rule first prints its warning for
// every pattern that carries one.
base::Error ruleChangeError(const base::Error& err, std::ostream& out,
                            const guardianapi::RuleChange& change);

// "⚠ <reason> <suggestion>" for a direct pattern under a public hosting platform, else "".
std::string directRuleRisk(std::string_view pattern);

// By name, trimmed and lower-cased.
base::Result<preset::Preset> getPreset(std::string_view name);
std::string presetListText();
std::string presetShowText(const preset::Preset& preset);
base::Status applyPreset(const base::Context& ctx, const std::string& socket, std::ostream& out,
                         const preset::Preset& preset);

}  // namespace trelm::cli
