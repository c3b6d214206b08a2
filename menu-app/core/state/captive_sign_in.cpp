/*
 * Picks the gateway line out of a route query's text and builds a plain HTTP address from it,
 * provided the value passes the private range test. wifiSignInURL selects and trims the value;
 * isPrivateIPv4 splits it and judges the four numbers that octet reads.
 */
#include "core/state/captive_sign_in.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace trelm::menu {
namespace {

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The length limit comes before the arithmetic, so value stays at 999 or less and cannot overflow.
// Leading zeros are accepted as decimal: "001" gives 1.
std::optional<int> octet(std::string_view piece) {
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  int value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

}  // namespace

bool isPrivateIPv4(std::string_view text) {
  const auto pieces = base::Split(text, ".");
  if (pieces.size() != 4) return false;
  std::array<int, 4> numbers{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto value = octet(pieces[i]);
    if (!value) return false;
    numbers[i] = *value;
  }
  const int a = numbers[0];
  const int b = numbers[1];
  return a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::optional<std::string> wifiSignInURL(std::string_view routeOutput) {
  std::optional<std::string> candidate;
  for (const auto line : base::Split(routeOutput, "\n")) {
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) continue;
    if (trimSpacesAndTabs(line.substr(0, colon)) != "gateway") continue;
    candidate = std::string(trimSpacesAndTabs(line.substr(colon + 1)));
  }
  if (!candidate || !isPrivateIPv4(*candidate)) return std::nullopt;
  return "http://" + *candidate + "/";
}

}  // namespace trelm::menu
