/*
 * Turns a square grid of modules into lines of half-block characters, each line carrying two
 * module rows.
 */
#include "cli/shared/qr_text.h"

namespace trelm::cli {

namespace {

constexpr int kQuietZone = 4;

}  // namespace

std::string qrHalfBlocks(int size, const qrModule& dark, bool invert) {
  if (size <= 0 || !dark) return {};
  auto is_dark = [&](int x, int y) {
    const bool inside = x >= 0 && y >= 0 && x < size && y < size;
    // The predicate is asked only inside the symbol; the border counts as light, so it prints
    // filled only when inverted.
    return inside ? dark(x, y) != invert : invert;
  };
  std::string text;
  // For size 1, y takes -4, -2, 0, 2 and 4: five lines, the last reaching one row past the border.
  for (int y = -kQuietZone; y < size + kQuietZone; y += 2) {
    for (int x = -kQuietZone; x < size + kQuietZone; ++x) {
      const bool upper = is_dark(x, y);
      const bool lower = is_dark(x, y + 1);
      text += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
    text += '\n';
  }
  return text;
}

}  // namespace trelm::cli
