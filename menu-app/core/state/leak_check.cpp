/*
 * Reduces a leak check's JSON report to two counts and a time, carries them to and from a small
 * stored JSON text, and words them as one menu line. leakCheckOutcome and decodeLeakCheckOutcome
 * both give none for JSON of the wrong shape instead of a partial result. leakCheckRowValue takes
 * such an optional directly, so an unreadable stored value shows as not checked yet.
 */
#include "core/state/leak_check.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "core/state/relative_time.h"
#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

// 2001-01-01 00:00:00 UTC, the reference date of the stored time.
constexpr std::chrono::sys_seconds kReferenceDate{std::chrono::seconds(978307200)};
// A stored value or a report bigger than this is not ours.
constexpr std::size_t kMaxReportBytes = 4 << 20;
constexpr std::size_t kMaxStoredBytes = 4096;

// A missing key and a null both read as none without complaint. wrong_type is set but never
// cleared here, so one flag can cover several reads and be tested once after them.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key,
                                        bool& wrong_type) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    wrong_type = true;
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

std::optional<LeakCheckOutcome> leakCheckOutcome(std::string_view output, base::TimePoint at) {
  auto parsed = base::json::Parse(output, {.max_bytes = kMaxReportBytes});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto findings = parsed->find("findings");
  if (findings == parsed->end() || findings->is_null() || !findings->is_array()) {
    return std::nullopt;
  }
  LeakCheckOutcome outcome{.at = at};
  for (const auto& finding : *findings) {
    // One malformed finding rejects the whole report; skipping it could leave a leak uncounted and
    // make the result look better than it was.
    if (!finding.is_object()) return std::nullopt;
    bool wrong_type = false;
    const auto section = optionalText(finding, "section", wrong_type);
    const auto verdict = optionalText(finding, "verdict", wrong_type);
    if (wrong_type) return std::nullopt;
    // A finding without a section counts as a path finding; findings of other sections change
    // neither count.
    if (section.value_or("path") != "path") continue;
    if (verdict == "bad") ++outcome.leaks;
    // A bad finding raises both counts, so leaks never exceeds checked here. Path verdicts bad, ok
    // and warn give 1 leak out of 2 checked.
    if (verdict == "bad" || verdict == "ok") ++outcome.checked;
  }
  return outcome;
}

std::string encodeLeakCheckOutcome(const LeakCheckOutcome& outcome) {
  // Counted as a double so that fractions of a second survive: a quarter second past the full
  // second is stored as .25.
  const double seconds =
      std::chrono::duration<double>(outcome.at - base::TimePoint(kReferenceDate)).count();
  nlohmann::json object = {{"at", seconds}, {"leaks", outcome.leaks}, {"checked", outcome.checked}};
  return object.dump();
}

std::optional<LeakCheckOutcome> decodeLeakCheckOutcome(std::string_view stored) {
  auto parsed = base::json::Parse(stored, {.max_bytes = kMaxStoredBytes});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto at = parsed->find("at");
  const auto leaks = parsed->find("leaks");
  const auto checked = parsed->find("checked");
  if (at == parsed->end() || leaks == parsed->end() || checked == parsed->end()) {
    return std::nullopt;
  }
  // The time may be a whole or a fractional number, but the counts must be integers: 1.5 leaks
  // reads as none.
  if (!at->is_number() || !leaks->is_number_integer() || !checked->is_number_integer()) {
    return std::nullopt;
  }
  const double seconds = at->get<double>();
  // Far outside what a time point in nanoseconds holds: not a time this program wrote.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
  return LeakCheckOutcome{
      .at = base::TimePoint(kReferenceDate) +
            std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
      .leaks = leaks->get<std::int64_t>(),
      .checked = checked->get<std::int64_t>(),
  };
}

LeakCheckRow leakCheckRowValue(const std::optional<LeakCheckOutcome>& outcome, bool running,
                               base::TimePoint now) {
  using Tone = LeakCheckRow::Tone;
  // A running check hides the previous result, even a bad one.
  if (running) return {localized("Checking…"), Tone::muted};
  if (!outcome) return {localized("Not checked yet"), Tone::muted};
  const std::string when = shortRelativeTime(outcome->at, now, menuLanguageInForce());
  // Zero leaks is good news only if something was judged. With checked at 0 the line says the
  // check did not finish. A negative stored count of leaks is handled like zero.
  if (outcome->leaks <= 0) {
    if (outcome->checked != 0) return {localized("No leaks · {0}", {when}), Tone::plain};
    return {localized("Did not finish · {0}", {when}), Tone::muted};
  }
  // The singular needs its own text because the general template always says "leaks".
  if (outcome->leaks == 1) return {localized("1 leak · {0}", {when}), Tone::bad};
  return {localized("{0} leaks · {1}", {outcome->leaks, when}), Tone::bad};
}

}  // namespace trelm::menu
