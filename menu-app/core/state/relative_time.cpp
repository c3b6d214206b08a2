/*
 * Turns the distance between two time points into one count and one unit: cut it to whole seconds,
 * take the largest unit that fits, divide, then word it by language and direction.
 */
#include "core/state/relative_time.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace trelm::menu {
namespace {

struct unitWords {
  std::int64_t seconds;
  std::string_view english;  // the short unit, singular form for one
  std::string_view englishPlural;
  std::string_view chinese;
};

// The largest unit of which at least one whole fits, as the formatter picks it.
constexpr unitWords kUnits[] = {
    {365 * 86400, "yr.", "yr.", "年"},   {30 * 86400, "mo.", "mo.", "个月"},
    {7 * 86400, "wk.", "wk.", "周"},     {86400, "day", "days", "天"},
    {3600, "hr.", "hr.", "小时"},        {60, "min.", "min.", "分钟"},
    {1, "sec.", "sec.", "秒钟"},
};

}  // namespace

std::string shortRelativeTime(base::TimePoint at, base::TimePoint now, MenuLanguage language) {
  const auto offset = std::chrono::duration_cast<std::chrono::seconds>(at - now).count();
  // The cast above drops fractions toward zero and zero counts as future, so even 0.9 s ago reads
  // "in 0 sec.".
  const bool future = offset >= 0;
  const std::int64_t magnitude = future ? offset : -offset;
  // At a magnitude of 0 no table entry matches, so the last one, seconds, is preset.
  const unitWords* unit = &kUnits[std::size(kUnits) - 1];
  for (const auto& candidate : kUnits) {
    if (magnitude >= candidate.seconds) {
      unit = &candidate;
      break;
    }
  }
  // Rounds down: 119 s is 1 min., 7199 s is 1 hr.
  const std::int64_t count = magnitude / unit->seconds;
  if (language == MenuLanguage::simplifiedChinese) {
    return fmt::format("{}{}{}", count, unit->chinese, future ? "后" : "前");
  }
  const std::string_view word = count == 1 ? unit->english : unit->englishPlural;
  return future ? fmt::format("in {} {}", count, word) : fmt::format("{} {} ago", count, word);
}

}  // namespace trelm::menu
