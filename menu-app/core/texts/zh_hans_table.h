#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace trelm::menu {

struct TranslationPair {
  std::string_view english;
  std::string_view zh_hans;
};

// The constant list the Simplified Chinese table is made from, in its order.
std::span<const TranslationPair> zhHansTranslationPairs();

// The Simplified Chinese text of an English key, none when the table lacks the key. The map
// behind it is made once, on the first call, by a thread-safe initializer.
std::optional<std::string_view> zhHansTranslation(std::string_view english);

}  // namespace trelm::menu
