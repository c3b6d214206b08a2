// Texts of points in time: RFC 3339 ("2026-12-15T09:46:16+08:00"), with and without
// nanoseconds, the zero time, and the log stamp "2026/12/15 09:46:16".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

// The same type as Clock::TimePoint: nanoseconds since the epoch, whatever the system
// clock's own period.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time that was never set, written "0001-01-01T00:00:00Z". Year 1 lies outside
// what a TimePoint counts in nanoseconds, so the zero time is the earliest TimePoint,
// kept only as a marker: test it with IsZero, do no arithmetic on it.
constexpr TimePoint ZeroTime() { return TimePoint::min(); }
constexpr bool IsZero(TimePoint t) { return t == ZeroTime(); }

// A point in time with the zone offset it is shown in, in seconds east of UTC.
struct ZonedTime {
  TimePoint time;
  int offset_seconds = 0;
  bool operator==(const ZonedTime&) const = default;
};

// Seconds east of UTC of the process's time zone (TZ) at `t`.
int LocalOffset(TimePoint t);

// "2006-01-02T15:04:05Z07:00": whole seconds (truncated), "Z" for a zero offset,
// otherwise ±hh:mm. The zero time is always "0001-01-01T00:00:00Z".
std::string FormatRFC3339(TimePoint t, int offset_seconds);
std::string FormatRFC3339(const ZonedTime& t);
std::string FormatRFC3339UTC(TimePoint t);
std::string FormatRFC3339Local(TimePoint t);

// As FormatRFC3339 with the fraction of the second, trailing zeros dropped and no
// point when it is zero: "2026-12-15T01:46:16.5Z".
std::string FormatRFC3339Nano(TimePoint t, int offset_seconds);
std::string FormatRFC3339Nano(const ZonedTime& t);
std::string FormatRFC3339NanoUTC(TimePoint t);
std::string FormatRFC3339NanoLocal(TimePoint t);

// Reads an RFC 3339 time with or without a fraction of the second (up to nine digits
// count) and "Z" or ±hh:mm. Failures read like "parsing time "x" as
// "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"". "0001-01-01T00:00:00Z"
// gives ZeroTime(); other times outside the years 1678..2262 are refused.
Result<ZonedTime> ParseRFC3339(std::string_view text);

// The standard logger's stamp "2006/01/02 15:04:05" in the process's time zone.
std::string FormatLogStamp(TimePoint t);

}  // namespace trelm::base
