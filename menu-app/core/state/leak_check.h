// The summary of the last leak check, its stored form and the menu's leak line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text.h"

namespace trelm::menu {

struct LeakCheckOutcome {
  base::TimePoint at;
  std::int64_t leaks = 0;    // traffic-path findings judged bad
  std::int64_t checked = 0;  // traffic-path findings judged bad or ok
  bool operator==(const LeakCheckOutcome&) const = default;
};

struct LeakCheckRow {
  enum class Tone { plain, bad, muted };
  std::string text;
  Tone tone = Tone::plain;
  bool operator==(const LeakCheckRow&) const = default;
};

// The outcome of a leak check's JSON report, none when it does not read as one.
std::optional<LeakCheckOutcome> leakCheckOutcome(std::string_view output, base::TimePoint at);

// The stored form {"at":<seconds since 2001-01-01 UTC>,"leaks":n,"checked":n} and back; all
// three keys are required when read, unknown keys ignored, anything else reads as none.
std::string encodeLeakCheckOutcome(const LeakCheckOutcome& outcome);
std::optional<LeakCheckOutcome> decodeLeakCheckOutcome(std::string_view stored);

LeakCheckRow leakCheckRowValue(const std::optional<LeakCheckOutcome>& outcome, bool running,
                               base::TimePoint now);

}  // namespace trelm::menu
