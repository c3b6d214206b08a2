#include "report/names.h"

#include <chrono>

#include <fmt/format.h>

#include "base/utf8.h"

namespace trelm::report::detail {
namespace {

bool KeptInSignature(char32_t rune) {
  return rune == '-' || rune == '.' || (rune >= '0' && rune <= '9') || (rune >= 'a' && rune <= 'z');
}

// The digits of text[pos, pos+width) as a number, or -1 when any is not a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t width) {
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string safeSignature(std::string_view signature) {
  std::string out;
  while (!signature.empty()) {
    auto rune = base::DecodeRune(signature);
    // A byte that is not UTF-8 counts as one character, as a decoder's replacement does.
    std::size_t width = rune ? rune->width : 1;
    out.push_back(rune && KeptInSignature(rune->rune) ? static_cast<char>(rune->rune) : '_');
    signature.remove_prefix(width);
  }
  return out.empty() ? "unknown" : out;
}

std::string Stamp(base::TimePoint t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

base::TimePoint ParseStamp(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return base::ZeroTime();
  int year = Digits(text, 0, 4), month = Digits(text, 4, 2), day = Digits(text, 6, 2);
  int hour = Digits(text, 9, 2), minute = Digits(text, 11, 2), second = Digits(text, 13, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return base::ZeroTime();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // A time point counts nanoseconds, which reach from 1678 to 2262 only.
  if (!date.ok() || year < 1678 || year > 2261 || hour > 23 || minute > 59 || second > 59) return base::ZeroTime();
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string_view StateOfName(std::string_view name) {
  if (name.ends_with(kSentSuffix)) return kSent;
  if (name.ends_with(kRejectedSuffix)) return kRejected;
  return kPending;
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && !name.starts_with('.');
}

}  // namespace trelm::report::detail
