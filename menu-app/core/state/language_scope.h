// Tests: the language in force for one scope.
#pragma once

#include "core/texts/localization.h"

namespace trelm::menu {

class LanguageScope {
 public:
  explicit LanguageScope(MenuLanguage language) { setCachedMenuLanguage(language); }
  ~LanguageScope() { resetCachedMenuLanguage(); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;
};

}  // namespace trelm::menu
