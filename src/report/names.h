// How report files are named: a UTC stamp and the incident's signature made safe for a file
// name, and the suffix that tells a report's delivery state.
#pragma once

#include <string>
#include <string_view>

#include "base/time_text.h"

namespace trelm::report {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kRejected = "rejected";

inline constexpr std::string_view kSentSuffix = ".sent.json";
inline constexpr std::string_view kRejectedSuffix = ".rejected.json";
inline constexpr std::string_view kRateFile = "rate.json";

namespace detail {

// Keeps "-", ".", digits and lower-case ASCII letters; every other code point becomes one
// "_". An empty result is "unknown".
std::string safeSignature(std::string_view signature);

// "20261213T234406Z" for the UTC time `t`.
std::string Stamp(base::TimePoint t);
// The stamp's time; ZeroTime() for a text that is not exactly a valid stamp.
base::TimePoint ParseStamp(std::string_view text);

// The delivery state a file name stands for.
std::string_view StateOfName(std::string_view name);

// A plain, non-empty name of the folder: no "/" or "\" and no leading "." (temporary files).
bool IsPlainName(std::string_view name);

}  // namespace detail

}  // namespace trelm::report
