#include "guardian/rules/rule_origins.h"

#include <cerrno>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/strings.h"
#include "policy/pattern.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMaxAppCodePoints = 64;

// The code point starting at text[i] and its length; an invalid byte is one code point of
// length 1 (and no control character).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) return {byte, 1};
  std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
  if (length == 0 || byte > 0xF4 || i + length > text.size()) return {0xFFFD, 1};
  char32_t rune = byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    rune = (rune << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && rune < 0x800) || (length == 4 && rune < 0x10000);
  if (overlong || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0xFFFD, 1};
  return {rune, length};
}

bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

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
    auto [rune, length] = DecodeRune(trimmed, i);
    if (IsControl(rune) || ++runes > kMaxAppCodePoints) return std::nullopt;
    i += length;
  }
  return std::string(trimmed);
}

RuleOrigins LoadRuleOrigins(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    if (!base::IsErrno(bytes.error(), ENOENT)) base::Log("guardian_rule_origins_read_failed err={}", bytes.error());
    return {};
  }
  auto tree = base::json::Parse(*bytes);
  if (!tree) {
    base::Log("guardian_rule_origins_unreadable err={}", tree.error());
    return {};
  }
  auto table = base::json::Decode<RuleOrigins>(*tree);
  if (!table) {
    base::Log("guardian_rule_origins_unreadable err={}", table.error());
    return {};
  }
  return std::move(*table);
}

void SaveRuleOrigins(const std::string& path, const RuleOrigins& origins) {
  base::json::Object object = base::json::Map();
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
  RuleOrigins origins = LoadRuleOrigins(path);
  if (action != "add") return;
  auto clean = CleanRuleOriginApp(app);
  if (!clean) return;
  auto found = origins.find(*key);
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
      if (auto found = origins.find(*key); found != origins.end()) published[*key] = found->second;
    }
  };
  copy("direct", direct);
  copy("proxy", proxy);
  if (published.empty()) return std::nullopt;
  return published;
}

}  // namespace trelm::guardian
