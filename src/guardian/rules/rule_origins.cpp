/*
 * Keeps a table from rule to application name in a JSON file and reads that file afresh for each
 * record or listing, with no cache in between. RecordRuleOrigin loads the table, changes one entry
 * and saves the whole; PublishedRuleOrigins loads it and picks the entries of the rules it is
 * given. Both build their keys through OriginKey, so spellings with the same canonical form share
 * an entry. The load and save take no lock here, so callers must serialise records for one path,
 * or one of two simultaneous changes is lost.
 */
#include "guardian/rules/rule_origins.h"

#include <cerrno>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "policy/pattern.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMaxAppCodePoints = 64;

bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

// "direct" with "*.Foo.Example." gives "direct|*.foo.example". An invalid pattern has no key, and
// callers skip it.
std::optional<std::string> OriginKey(std::string_view kind, std::string_view pattern) {
  auto canonical = policy::ValidateRulePattern(pattern);
  if (!canonical) return std::nullopt;
  return std::string(kind) + "|" + *canonical;
}

}  // namespace

std::optional<std::string> CleanRuleOriginApp(std::string_view app) {
  const std::string_view trimmed = base::TrimUnicodeSpace(app);
  if (trimmed.empty()) return std::nullopt;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    // An invalid byte is one code point of its own, and no control character.
    const auto decoded = base::DecodeRune(trimmed.substr(i));
    // The count rises before it is compared: the 64th code point passes, the 65th makes it 65 and
    // refuses the name. A control character ends the test before counting.
    if ((decoded && IsControl(decoded->rune)) || ++runes > kMaxAppCodePoints) return std::nullopt;
    i += decoded ? decoded->width : 1;
  }
  return std::string(trimmed);
}

// One short record per rule the user added; a larger file is refused unread.
constexpr std::size_t kMaxOriginsFileBytes = 1 << 20;

RuleOrigins LoadRuleOrigins(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, kMaxOriginsFileBytes);
  if (!bytes) {
    // A missing file is the normal state before the first record, so it is not logged.
    if (!base::IsErrno(bytes.error(), ENOENT)) base::Log("guardian_rule_origins_read_failed err={}", bytes.error());
    return {};
  }
  auto table = ParseRuleOrigins(*bytes);
  if (!table) {
    base::Log("guardian_rule_origins_unreadable err={}", table.error());
    return {};
  }
  return std::move(*table);
}

base::Result<RuleOrigins> ParseRuleOrigins(std::string_view bytes) {
  auto tree = base::json::Parse(bytes);
  if (!tree) return base::Fail(tree.error());
  return base::json::Decode<RuleOrigins>(*tree);
}

void SaveRuleOrigins(const std::string& path, const RuleOrigins& origins) {
  base::json::Object object = base::json::Map();
  // The map iterates in byte order of its keys, which gives the file its stable order.
  for (const auto& [key, app] : origins) object.Add(key, app);
  auto encoded = base::json::Encode(base::json::Value(std::move(object)));
  if (!encoded) {
    base::Log("guardian_rule_origins_write_failed err={}", encoded.error());
    return;
  }
  if (auto written = base::WriteFileAtomic(path, *encoded, {.mode = 0600}); !written) {
    base::Log("guardian_rule_origins_write_failed err={}", written.error());
  }
}

void RecordRuleOrigin(const std::string& path, std::string_view action, std::string_view kind,
                      std::string_view pattern, std::string_view app) {
  if (path.empty()) return;
  auto key = OriginKey(kind, pattern);
  if (!key) return;
  // Loading before the action test means that a remove, too, logs an unreadable file. The removed
  // rule's entry stays in the table.
  RuleOrigins origins = LoadRuleOrigins(path);
  if (action != "add") return;
  auto clean = CleanRuleOriginApp(app);
  if (!clean) return;
  auto found = origins.find(*key);
  // The same name again leaves the file untouched.
  if (found != origins.end() && found->second == *clean) return;
  origins[*key] = *clean;
  SaveRuleOrigins(path, origins);
}

std::optional<RuleOrigins> PublishedRuleOrigins(const std::string& path, const std::vector<std::string>& direct,
                                                const std::vector<std::string>& proxy) {
  if (path.empty()) return std::nullopt;
  const RuleOrigins origins = LoadRuleOrigins(path);
  if (origins.empty()) return std::nullopt;
  RuleOrigins published;
  auto copy = [&](std::string_view kind, const std::vector<std::string>& rules) {
    for (const std::string& rule : rules) {
      auto key = OriginKey(kind, rule);
      if (!key) continue;
      // The key is the canonical form, not the rule's own spelling, so two spellings of one rule
      // yield a single entry.
      if (auto found = origins.find(*key); found != origins.end()) published[*key] = found->second;
    }
  };
  copy("direct", direct);
  copy("proxy", proxy);
  if (published.empty()) return std::nullopt;
  return published;
}

}  // namespace trelm::guardian
