// The system's preferred languages as a Linux desktop names them in its locale variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::menu {

// Most preferred first: LANGUAGE's list, else the first set of LC_ALL, LC_MESSAGES and LANG;
// "zh_CN.UTF-8" reads "zh_CN", and the C and POSIX locales name no language.
std::vector<std::string> preferredLanguagesFromLocale(
    const std::function<std::optional<std::string>(std::string_view)>& getenv);

}  // namespace trelm::menu
