/*
 * Orders release versions by reading "v1.2.3" into three numbers and comparing them from left to
 * right. The downgrade test is built on the newer test, so a text that cannot be read counts as
 * not newer and, over a release, as a downgrade.
 */
#include "cli/release/release_version.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace trelm::cli {
namespace {

using releaseNumbers = std::array<std::uint64_t, 3>;

std::optional<std::uint64_t> number(std::string_view digits) {
  std::uint64_t value = 0;
  // Eighteen digits always fit in 64 bits, so the conversion cannot overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit; "22x" is refused because the end was
  // not reached.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<releaseNumbers> parseRelease(std::string_view version) {
  if (!version.starts_with('v')) return std::nullopt;
  const auto parts = base::Split(version.substr(1), ".");
  if (parts.size() != 3) return std::nullopt;
  releaseNumbers numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto value = number(parts[i]);
    if (!value) return std::nullopt;
    numbers[i] = *value;
  }
  return numbers;
}

}  // namespace

bool developmentBuild(std::string_view version) {
  return version.empty() || version == "dev" || version == "unknown";
}

bool releaseNewer(std::string_view latest, std::string_view current) {
  const auto to = parseRelease(latest);
  // Tested before the development build, so an unreadable version is not offered even to "dev".
  if (!to) return false;
  if (developmentBuild(current)) return true;
  const auto from = parseRelease(current);
  // {0, 10, 0} is above {0, 9, 9}: the second numbers decide.
  return from && *to > *from;
}

bool releaseDowngrade(std::string_view latest, std::string_view current) {
  return !developmentBuild(current) && latest != current && !releaseNewer(latest, current);
}

}  // namespace trelm::cli
