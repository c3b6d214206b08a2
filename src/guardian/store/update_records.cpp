/*
 * Checks JSON records of an update before they are accepted. Each of the two public checks opens
 * the record through `Fields::Of` and reads its strings through `Text`, then tests them against
 * fixed word lists or character rules built on `Identifier`. A failed transaction check returns an
 * error that says what was wrong, while a failed receipt check gives just false. No state is kept
 * between calls.
 */
#include "guardian/store/update_records.h"

#include <array>
#include <string>

#include "base/json_reader.h"
#include "base/quote.h"
#include "base/time_text.h"

namespace trelm::guardian {
namespace {

constexpr std::array<std::string_view, 8> kPhases = {
    "idle", "prepared", "barrier_active", "activating", "committed", "rolling_back", "rolled_back",
    "needs_attention"};
constexpr std::array<std::string_view, 3> kOutcomes = {"committed", "rolled_back", "needs_attention"};

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Lower(c) || Digit(c) || (c >= 'A' && c <= 'Z'); }

// A first character of one class, then up to 127 of another, without a regular expression.
template <typename First, typename Rest>
bool Identifier(std::string_view text, First first, Rest rest) {
  // The empty test must come before `text[0]` is read. The limit of 128 counts the first character
  // too, and a text of one character passes without entering the loop.
  if (text.empty() || text.size() > 128 || !first(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!rest(c)) return false;
  }
  return true;
}

bool SafeLastError(std::string_view text) {
  return Identifier(text, Lower, [](char c) { return Lower(c) || Digit(c) || c == '_' || c == '.' || c == '-'; });
}
bool TransactionID(std::string_view text) {
  return Identifier(text, Alnum, [](char c) { return Alnum(c) || c == '.' || c == '_' || c == '-'; });
}
bool Version(std::string_view text) {
  return Identifier(text, Alnum, [](char c) { return Alnum(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view text) {
  for (auto value : values) {
    if (value == text) return true;
  }
  return false;
}

// A field that yields no string reads as empty, so each caller decides what absence means: an
// empty phase is in no list and is refused, while an empty last error is accepted.
std::string Text(const base::json::Fields& fields, std::string_view key) {
  return fields.Get<std::string>(key).value_or("");
}

}  // namespace

base::Status ValidateTransaction(const nlohmann::json& record) {
  auto fields = base::json::Fields::Of(record, "Transaction");
  if (!fields) return base::Fail(fields.error());
  const std::string phase = Text(*fields, "phase");
  if (!OneOf(kPhases, phase)) return base::Fail(base::Errorf("invalid transaction phase {}", base::Quote(phase)));
  const std::string last_error = Text(*fields, "last_error");
  if (!last_error.empty() && !SafeLastError(last_error)) {
    return base::Fail(base::Error("invalid transaction last error"));
  }
  return base::Ok();
}

bool ValidReceipt(const nlohmann::json& record) {
  auto fields = base::json::Fields::Of(record, "Receipt");
  if (!fields) return false;
  const std::string digest = Text(*fields, "asset_digest");
  // Starts at zero so that the final `IsZero` test also refuses a time that was read but is still
  // zero.
  base::TimePoint completed = base::ZeroTime();
  if (!fields->ReadTime("completed_at", completed)) return false;
  // Stays true for an empty digest, so the length test of 64 below is what refuses that one.
  bool hex = true;
  for (char c : digest) hex = hex && (Digit(c) || (c >= 'a' && c <= 'f'));
  return OneOf(kOutcomes, Text(*fields, "outcome")) && TransactionID(Text(*fields, "transaction_id")) &&
         Version(Text(*fields, "from_version")) && Version(Text(*fields, "to_version")) && digest.size() == 64 &&
         hex && !base::IsZero(completed);
}

}  // namespace trelm::guardian
