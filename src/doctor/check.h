// One line of a doctor report: a named check with a status and what it found, in plain
// English and as a phrase that a client can show in its own language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace trelm::doctor {

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kNotChecked = "not_checked";

// A phrase key with {0}-style placeholders and its arguments.
struct Phrase {
  std::string Key;
  std::vector<std::string> Args;

  // The key with each {i} replaced by argument i.
  std::string English() const;
  bool operator==(const Phrase&) const = default;
};

template <typename... Args>
Phrase Say(std::string key, Args&&... args) {
  return Phrase{.Key = std::move(key), .Args = {std::string(std::forward<Args>(args))...}};
}

struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Hint;
  std::optional<Phrase> DetailPhrase;
  std::optional<Phrase> HintPhrase;
  bool operator==(const Check&) const = default;
};

// A check whose plain detail and hint are the phrases in English.
Check Line(std::string name, std::string_view status, std::optional<Phrase> detail, std::optional<Phrase> hint);

base::json::Object ToJson(const Phrase& phrase);
// "name", "status", then "detail", "hint", "detail_phrase", "hint_phrase" when present.
base::json::Object ToJson(const Check& check);

}  // namespace trelm::doctor
