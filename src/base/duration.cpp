/*
 * Converts nanosecond counts to text and back, and rounds them. Formatting builds its string from
 * the right, unit first and then digits, with smaller parts before larger ones. Parsing consumes
 * number and unit pairs from the left, adds them up as an unsigned magnitude and applies the sign
 * last. Both use uint64_t because the magnitude of the lowest int64_t, 2^63, does not fit the
 * signed type.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace trelm::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63 is the magnitude of the lowest Duration, so it is the parser's upper bound; positive
// results must stay one below it.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Prepends the low `precision` digits of `value` as a fraction, trailing zeros
// (and the point, when all are zero) left out; returns the remaining integer part.
uint64_t PrependFraction(std::string& out, uint64_t value, int precision) {
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    // Digits arrive lowest first, so zeros are dropped until the first nonzero digit and kept
    // after it: 1050 with precision 3 writes ".05" and returns 1.
    significant = significant || digit != '0';
    if (significant) out.insert(out.begin(), digit);
    value /= 10;
  }
  if (significant) out.insert(out.begin(), '.');
  return value;
}

void PrependInteger(std::string& out, uint64_t value) { out.insert(0, std::to_string(value)); }

std::optional<uint64_t> UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // The micro sign and the Greek letter mu look alike but are different code points; both are
  // accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nothing when the value passes 2^63.
std::optional<uint64_t> ConsumeInteger(std::string_view& text) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Tested before multiplying so that the product cannot wrap: the largest value let through is
    // 922337203685477580, and ten times that plus 9 still fits 64 bits.
    if (value > kSignBit / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kSignBit) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

struct Fraction {
  uint64_t digits = 0;
  // Ten to the power of the digits kept, so the fraction equals digits / scale: "25" gives 25 and
  // 100.
  double scale = 1;
};

// Consumes leading digits of a fraction; digits past 64-bit precision are dropped.
Fraction ConsumeFraction(std::string_view& text) {
  Fraction fraction;
  bool saturated = false;
  size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Dropped digits are still stepped over, so that the text left behind starts at the unit.
    if (saturated) continue;
    if (fraction.digits > (kSignBit - 1) / 10) {
      saturated = true;
      continue;
    }
    const uint64_t next = fraction.digits * 10 + static_cast<uint64_t>(text[i] - '0');
    if (next > kSignBit) {
      saturated = true;
      continue;
    }
    fraction.digits = next;
    fraction.scale *= 10;
  }
  text.remove_prefix(i);
  return fraction;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Negating in unsigned arithmetic also works for the lowest int64_t, where -count would
  // overflow.
  if (negative) u = ~u + 1;

  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int precision;
    if (u < kMicrosecond) {
      precision = 0;
      out = "ns";
    } else if (u < kMillisecond) {
      precision = 3;
      out = "\u00b5s";
    } else {
      precision = 6;
      out = "ms";
    }
    // The precision is the number of decimal places between a nanosecond and the unit: 1500000
    // with 6 gives "1.5ms".
    u = PrependFraction(out, u, precision);
    PrependInteger(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInteger(out, u % 60);
    u /= 60;
    // Here u counts whole minutes. Minutes are written even when they are zero if hours follow:
    // 7200 seconds gives "2h0m0s".
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInteger(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInteger(out, u);
      }
    }
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  const auto invalid = [&] {
    return Fail(Error("time: invalid duration " + QuoteBytes(CutForMessage(original))));
  };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" need no unit either.
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text.front() == '.' || IsDigit(text.front()))) return invalid();
    const size_t before_integer = text.size();
    const auto integer = ConsumeInteger(text);
    if (!integer) return invalid();
    uint64_t value = *integer;
    // Compares lengths because a value of 0 cannot tell "0" from no digits at all. One side of the
    // point is enough: ".5s" and "5.s" pass, ".s" fails.
    const bool has_integer = text.size() != before_integer;

    Fraction fraction;
    bool has_fraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      const size_t before_fraction = text.size();
      fraction = ConsumeFraction(text);
      has_fraction = text.size() != before_fraction;
    }
    if (!has_integer && !has_fraction) return invalid();

    size_t unit_length = 0;
    // A unit runs up to the next digit or point, which is how "1h30m" splits into two pairs.
    while (unit_length < text.size() && text[unit_length] != '.' && !IsDigit(text[unit_length])) {
      ++unit_length;
    }
    if (unit_length == 0) {
      return Fail(Error("time: missing unit in duration " + QuoteBytes(CutForMessage(original))));
    }
    const std::string_view unit_text = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const auto unit = UnitNanoseconds(unit_text);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteBytes(CutForMessage(unit_text)) + " in duration " +
                        QuoteBytes(CutForMessage(original))));
    }
    // Dividing checks the product before it is formed: for hours the limit is 2562047, so
    // "3000000h" is refused.
    if (value > kSignBit / *unit) return invalid();
    value *= *unit;
    if (fraction.digits > 0) {
      // A double keeps a fraction of an hour exact to the nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction.digits) *
                                     (static_cast<double>(*unit) / fraction.scale));
      if (value > kSignBit) return invalid();
    }
    total += value;
    if (total > kSignBit) return invalid();
  }
  if (negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    if (total == kSignBit) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  if (total > kSignBit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration Round(Duration d, Duration multiple) {
  if (multiple <= Duration::zero()) return d;
  // Doubles in unsigned arithmetic, since twice a large remainder could overflow int64_t.
  const auto less_than_half = [](Duration x, Duration y) {
    return static_cast<uint64_t>(x.count()) + static_cast<uint64_t>(x.count()) <
           static_cast<uint64_t>(y.count());
  };
  Duration remainder = d % multiple;
  if (d < Duration::zero()) {
    // The % operator follows the sign of d, so the remainder is made positive to measure the
    // distance to zero. For -1500ms by 1s it is 500ms, not less than half, and -1500 - 1000 + 500
    // gives -2s.
    remainder = -remainder;
    if (less_than_half(remainder, multiple)) return d + remainder;
    // The distance is added to the limit rather than taken from d, so the check itself cannot
    // overflow.
    if (d.count() >= std::numeric_limits<int64_t>::min() + (multiple - remainder).count()) {
      return d - multiple + remainder;
    }
    return Duration::min();
  }
  if (less_than_half(remainder, multiple)) return d - remainder;
  if (d.count() <= std::numeric_limits<int64_t>::max() - (multiple - remainder).count()) {
    return d + multiple - remainder;
  }
  return Duration::max();
}

Duration Truncate(Duration d, Duration multiple) {
  if (multiple <= Duration::zero()) return d;
  // The remainder has the sign of d, so subtracting it moves toward zero: -1999ms by 1s gives -1s.
  return d - d % multiple;
}

}  // namespace trelm::base
