// Writing a sing-box configuration file: the document holds the link's credential,
// so the file is always left readable by its owner only.
#pragma once

#include <string_view>

#include "base/error.h"

namespace trelm::singboxout {

// Replaces the file at path with document, mode 0600 (also when an existing file had
// looser permissions). Fails with "写 sing-box 配置: %w".
base::Status WriteConfig(std::string_view path, std::string_view document);

}  // namespace trelm::singboxout
