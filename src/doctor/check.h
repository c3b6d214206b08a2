// One line of a diagnosis: a named check with a status and what it found, in plain English
// and as phrases that a client can show in its own language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "doctor/phrase.h"

namespace trelm::doctor {

inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kWarn = "warn";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kNotChecked = "not_checked";

// When a phrase is present, the text beside it is its rendering.
struct Check {
  std::string Name;
  std::string Status;
  std::string Detail;
  std::string Hint;
  std::optional<Phrase> DetailPhrase;
  std::optional<Phrase> HintPhrase;
  bool operator==(const Check&) const = default;
};

// An empty phrase leaves both its text and its phrase out.
Check Line(std::string name, std::string_view status, const Phrase& detail, const Phrase& hint);

// "name", "status", then "detail", "hint", "detail_phrase", "hint_phrase" when present.
base::json::Object ToJson(const Check& check);

}  // namespace trelm::doctor
