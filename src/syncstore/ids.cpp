/*
 * Checks a name's length and then its characters; LowerHex accepts an empty text, so it is the
 * length bounds that reject one.
 */
#include "syncstore/ids.h"

#include <algorithm>

namespace trelm::syncstore {
namespace {

bool LowerHex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool ValidID(std::string_view id) { return id.size() == 32 && LowerHex(id); }

bool ValidPrefix(std::string_view prefix) {
  return prefix.size() >= 8 && prefix.size() <= 32 && LowerHex(prefix);
}

}  // namespace trelm::syncstore
