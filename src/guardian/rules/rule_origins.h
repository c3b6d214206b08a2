// Which application asked for each routing rule: a small JSON file beside the Guardian's state,
// kept apart from the configuration. Entries are only added or overwritten; a listing shows
// the origins of the rules that exist.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::string_view kRuleOriginsPath = "/var/lib/trelm/rule-origins.json";

// "<kind>|<canonical pattern>" -> application name.
using RuleOrigins = std::map<std::string, std::string>;

// The name trimmed; nothing when empty, longer than 64 code points (an invalid byte counts as
// one) or holding a control character (U+0000-U+001F, U+007F-U+009F).
std::optional<std::string> CleanRuleOriginApp(std::string_view app);

// Never fails: a missing, unreadable or undecodable file (logged) is an empty table.
RuleOrigins LoadRuleOrigins(const std::string& path);
// The table a file's bytes hold: one JSON object of texts.
base::Result<RuleOrigins> ParseRuleOrigins(std::string_view bytes);
// Compact JSON, keys in byte order, mode 0600, through a side file and a rename; a failure
// is logged only.
void SaveRuleOrigins(const std::string& path, const RuleOrigins& origins);

// Records app for an added pattern; every other action only reads the table.
void RecordRuleOrigin(const std::string& path, std::string_view action, std::string_view kind,
                      std::string_view pattern, std::string_view app);

// The origins of the given current rules, or nothing when there are none.
std::optional<RuleOrigins> PublishedRuleOrigins(const std::string& path, const std::vector<std::string>& direct,
                                                const std::vector<std::string>& proxy);

}  // namespace trelm::guardian
