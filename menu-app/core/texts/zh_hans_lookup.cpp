/*
 * Finds the Simplified Chinese text of an English key in a hash map built from the constant pair
 * list.
 */
#include <string_view>
#include <unordered_map>

#include "core/texts/zh_hans_table.h"

namespace trelm::menu {

std::optional<std::string_view> zhHansTranslation(std::string_view english) {
  // The map is never deleted, so lookups still work while other static objects are being destroyed
  // at exit.
  static const auto* const table = [] {
    auto* made = new std::unordered_map<std::string_view, std::string_view>();
    const auto pairs = zhHansTranslationPairs();
    made->reserve(pairs.size());
    for (const auto& pair : pairs) made->emplace(pair.english, pair.zh_hans);
    return made;
  }();
  const auto found = table->find(english);
  if (found == table->end()) return std::nullopt;
  return found->second;
}

}  // namespace trelm::menu
