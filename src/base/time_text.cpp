/*
 * Turns time points into RFC 3339 texts and log stamps, and reads RFC 3339 texts back. Formatting
 * first splits the count into calendar fields at the shown offset, then joins date, fraction and
 * zone. Reading goes through a small reader object that eats the text from the front and ends in a
 * ZonedTime or an error message. Both directions of RFC 3339 handle the zero time apart from the
 * arithmetic, because its stored value is a marker and not the instant its text names.
 */
#include "base/time_text.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/quote.h"

namespace trelm::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanosecond;
};

// Counted in whole seconds and the fraction apart, so that no offset can overflow the
// clock's own count, whatever its period.
CivilTime ToCivil(TimePoint t, int offset_seconds) {
  using Period = TimePoint::period;
  // A tick must be a whole number of nanoseconds, so that the factor applied to the fraction in
  // the return below is exact. With nanosecond ticks the factor is 1.
  static_assert(Period::num == 1 && Period::den <= 1'000'000'000 && 1'000'000'000 % Period::den == 0);
  const int64_t count = t.time_since_epoch().count();
  int64_t whole_seconds = count / Period::den;
  int64_t fraction = count % Period::den;
  // Division truncates toward zero, so a time before the epoch can leave a negative remainder.
  // Borrowing a second mends it: -500000000 ns gives 0 s and -500000000, which become -1 s and
  // 500000000.
  if (fraction < 0) {
    fraction += Period::den;
    --whole_seconds;
  }
  const int64_t local = whole_seconds + offset_seconds;
  int64_t day_count = local / 86400;
  int64_t second_of_day = local % 86400;
  // The same borrow for days: local second -1 gives day 0 and second -1, which become day -1 and
  // second 86399, or 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_count;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(days(day_count))};
  return {static_cast<int>(date.year()),
          static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),
          static_cast<unsigned>(second_of_day / 3600),
          static_cast<unsigned>(second_of_day / 60 % 60),
          static_cast<unsigned>(second_of_day % 60),
          fraction * (1'000'000'000 / Period::den)};
}

std::string DateTime(const CivilTime& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string Zone(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  // The sign is written separately, so the digits come from the absolute value: -19800 gives 330
  // minutes and "-05:30".
  const int minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string Fraction(int64_t nanosecond) {
  // Without this return the trimming below would strip all nine zeros and leave a lone point.
  if (nanosecond == 0) return "";
  // Padding to nine digits keeps each digit in its place: 1000 ns gives ".000001000", trimmed to
  // ".000001".
  std::string digits = fmt::format(".{:09d}", nanosecond);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The reader of the layout "2006-01-02T15:04:05Z07:00", element by element, with
// the error texts of a layout-driven time parser.
class Rfc3339Reader {
 public:
  // Both views point into the caller's characters, which must outlive the reader.
  explicit Rfc3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Takes the elements in layout order. Month, hour, minute and second are range-checked as soon
  // as they are read, but the day waits until the whole text is consumed, since its limit depends
  // on year and month. Extra text is therefore reported before a bad day.
  Result<ZonedTime> Read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    int64_t nanosecond = 0;
    hold_ = rest_;
    // The first digit is tested here and the other three by Digits, so "20x6" fails with the same
    // message.
    if (rest_.size() < 4 || !IsDigit(rest_, 0)) return CannotParse("2006");
    const auto parsed_year = Digits(rest_.substr(0, 4));
    if (!parsed_year) return CannotParse("2006");
    year = *parsed_year;
    rest_.remove_prefix(4);

    if (!Literal('-')) return CannotParse("-");
    if (!Number(month, true)) return CannotParse("01");
    if (month < 1 || month > 12) return OutOfRange("month");
    if (!Literal('-')) return CannotParse("-");
    if (!Number(day, true)) return CannotParse("02");
    if (!Literal('T')) return CannotParse("T");
    // The hour alone may have one digit: "T1:46:16" reads as hour 1.
    if (!Number(hour, false)) return CannotParse("15");
    if (hour > 23) return OutOfRange("hour");
    if (!Literal(':')) return CannotParse(":");
    if (!Number(minute, true)) return CannotParse("04");
    if (minute > 59) return OutOfRange("minute");
    if (!Literal(':')) return CannotParse(":");
    if (!Number(second, true)) return CannotParse("05");
    if (second > 59) return OutOfRange("second");
    nanosecond = FractionOfSecond();

    // ZoneOffset consumes its text without setting hold_, so the start is kept here for the
    // messages below.
    hold_ = rest_;
    if (!rest_.empty() && rest_.front() == 'Z') {
      rest_.remove_prefix(1);
    } else {
      const auto zone = ZoneOffset();
      if (!zone) return CannotParse("Z07:00");
      // The limits are inclusive: 24 hours and 60 minutes pass, so an offset reaches at most 90000
      // seconds either way.
      if (zone->hours > 24) return OutOfRange("time zone offset hour");
      if (zone->minutes > 60) return OutOfRange("time zone offset minute");
      // Tested after the ranges, so "*25:00" is reported as an hour out of range and "*08:00" as
      // an unreadable zone.
      if (zone->sign == 0) return CannotParse("Z07:00");
      offset = zone->sign * (zone->hours * 3600 + zone->minutes * 60);
    }
    if (!rest_.empty()) return Message(": extra text: " + QuoteBytes(CutForMessage(rest_)));

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                              std::chrono::day(day)};
    if (day < 1 || !date.ok()) return Message(": day out of range");
    // The 64-bit factor widens the product: the days of year 9999 times 86400 would not fit in 32
    // bits.
    const int64_t local_seconds = sys_days(date).time_since_epoch().count() * int64_t{86400} +
                                  hour * 3600 + minute * 60 + second;
    // The time is shown again as written, in its own offset: its wall-clock reading must fit
    // as well as the instant, or formatting it would leave the range.
    const int64_t epoch_seconds = local_seconds - offset;
    // Must come before the range checks, which would refuse year 1. "0001-01-01T08:00:00+08:00" is
    // the zero instant too, once its eight hours are subtracted, and keeps its offset.
    if (IsZeroInstant(epoch_seconds, nanosecond)) return ZonedTime{ZeroTime(), offset};
    // Tests the wall-clock reading and drops the count; Instant then tests the instant itself.
    if (!NanosecondCount(local_seconds, nanosecond)) return OutOfSupportedRange();
    return Instant(epoch_seconds, nanosecond, offset);
  }

 private:
  // The zone as written, before any range check; hours and minutes can each be up to 99 here.
  struct Offset {
    int sign;  // 0 when neither '+' nor '-'
    int hours, minutes;
  };

  static bool IsDigit(std::string_view s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  }

  // Callers pass two or four characters, so the value cannot overflow.
  static std::optional<int> Digits(std::string_view s) {
    int value = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  }

  // Records the position even when it fails, so that CannotParse shows the text found where `c`
  // was expected.
  bool Literal(char c) {
    hold_ = rest_;
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // One or two digits; exactly two when `fixed`.
  bool Number(int& out, bool fixed) {
    hold_ = rest_;
    if (!IsDigit(rest_, 0)) return false;
    if (!IsDigit(rest_, 1)) {
      if (fixed) return false;
      out = rest_[0] - '0';
      rest_.remove_prefix(1);
      return true;
    }
    out = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return true;
  }

  // A point or comma and digits after the seconds; digits past the ninth are dropped.
  int64_t FractionOfSecond() {
    // A point with no digit after it is not consumed; the zone step then meets it.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_, 1)) return 0;
    size_t end = 2;
    while (IsDigit(rest_, end)) ++end;
    int64_t value = 0;
    // Reads exactly nine places, taking missing ones as zero: ",5" gives 500000000 and
    // ".1234567891" gives 123456789.
    for (size_t i = 1; i < 10; ++i) value = value * 10 + (i < end ? rest_[i] - '0' : 0);
    // Removes the dropped digits as well, or they would be taken for the start of the zone.
    rest_.remove_prefix(end);
    return value;
  }

  // An unknown sign comes back as 0 instead of nullopt, which leaves the choice of error to Read.
  // Six characters are needed: sign, two digits, colon, two digits.
  std::optional<Offset> ZoneOffset() {
    if (rest_.size() < 6 || rest_[3] != ':') return std::nullopt;
    const auto hours = Digits(rest_.substr(1, 2));
    const auto minutes = Digits(rest_.substr(4, 2));
    const char sign = rest_[0];
    if (!hours || !minutes) return std::nullopt;
    rest_.remove_prefix(6);
    return Offset{sign == '+' ? 1 : sign == '-' ? -1 : 0, *hours, *minutes};
  }

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  static bool IsZeroInstant(int64_t epoch_seconds, int64_t nanosecond) {
    return epoch_seconds == kZeroSeconds && nanosecond == 0;
  }

  // The nanoseconds since the epoch, when they fit the count; the least count is the zero
  // time's marker and so no time of its own.
  static std::optional<int64_t> NanosecondCount(int64_t whole_seconds, int64_t nanosecond) {
    constexpr int64_t kPerSecond = 1'000'000'000;
    // Before the epoch the seconds alone can overflow where their sum with the fraction fits.
    if (whole_seconds < 0 && nanosecond > 0) {
      // For example -9223372037 s and 145224193 ns: the seconds alone overflow, but as -9223372036
      // s and -854775807 ns the sum is one above the least count.
      ++whole_seconds;
      nanosecond -= kPerSecond;
    }
    int64_t count;
    if (__builtin_mul_overflow(whole_seconds, kPerSecond, &count) ||
        __builtin_add_overflow(count, nanosecond, &count) || count == nanoseconds::min().count()) {
      return std::nullopt;
    }
    return count;
  }

  Result<ZonedTime> Instant(int64_t epoch_seconds, int64_t nanosecond, int offset) const {
    const auto count = NanosecondCount(epoch_seconds, nanosecond);
    if (!count) return OutOfSupportedRange();
    return ZonedTime{TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(*count))),
                     offset};
  }

  std::unexpected<Error> OutOfSupportedRange() const {
    return Message(": time outside the supported range");
  }

  // Quotes the whole input, the layout, the text held at the failing element and the layout's name
  // for that element. Inputs are cut first, so a long one cannot swell the message.
  std::unexpected<Error> CannotParse(std::string_view element) const {
    return Fail(Error("parsing time " + QuoteBytes(CutForMessage(text_)) + " as " +
                      QuoteBytes(kLayout) + ": cannot parse " + QuoteBytes(CutForMessage(hold_)) +
                      " as " + QuoteBytes(element)));
  }
  std::unexpected<Error> OutOfRange(std::string_view what) const {
    return Message(": " + std::string(what) + " out of range");
  }
  std::unexpected<Error> Message(std::string_view message) const {
    return Fail(Error("parsing time " + QuoteBytes(CutForMessage(text_)) + std::string(message)));
  }

  std::string_view text_;
  // What is still unread; successful steps shorten it from the front.
  std::string_view rest_;
  // Where the current element began. It must be set before any step that can end in CannotParse.
  std::string_view hold_;
};

}  // namespace

int LocalOffset(TimePoint t) {
  // Floor rather than truncation: half a second before the epoch belongs to second -1, not 0.
  const time_t seconds_since_epoch =
      std::chrono::floor<seconds>(t.time_since_epoch()).count();
  struct tm local {};
  // A time that cannot be broken down is treated as UTC.
  if (localtime_r(&seconds_since_epoch, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string FormatRFC3339(TimePoint t, int offset_seconds) {
  if (IsZero(t)) return std::string(kZeroText);
  return DateTime(ToCivil(t, offset_seconds)) + Zone(offset_seconds);
}
std::string FormatRFC3339(const ZonedTime& t) { return FormatRFC3339(t.time, t.offset_seconds); }
std::string FormatRFC3339UTC(TimePoint t) { return FormatRFC3339(t, 0); }
std::string FormatRFC3339Local(TimePoint t) {
  // Testing for zero first avoids a zone lookup for a value that is only a marker.
  return IsZero(t) ? std::string(kZeroText) : FormatRFC3339(t, LocalOffset(t));
}

std::string FormatRFC3339Nano(TimePoint t, int offset_seconds) {
  if (IsZero(t)) return std::string(kZeroText);
  // One split serves both the date and the fraction, so they come from the same borrowed second.
  const CivilTime civil = ToCivil(t, offset_seconds);
  return DateTime(civil) + Fraction(civil.nanosecond) + Zone(offset_seconds);
}
std::string FormatRFC3339Nano(const ZonedTime& t) {
  return FormatRFC3339Nano(t.time, t.offset_seconds);
}
std::string FormatRFC3339NanoUTC(TimePoint t) { return FormatRFC3339Nano(t, 0); }
std::string FormatRFC3339NanoLocal(TimePoint t) {
  return IsZero(t) ? std::string(kZeroText) : FormatRFC3339Nano(t, LocalOffset(t));
}

Result<ZonedTime> ParseRFC3339(std::string_view text) { return Rfc3339Reader(text).Read(); }

std::string FormatLogStamp(TimePoint t) {
  // The stamp carries no zone, and its fraction is dropped, not rounded.
  const CivilTime c = ToCivil(t, LocalOffset(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace trelm::base
