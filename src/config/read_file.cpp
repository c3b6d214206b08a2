/*
 * Reads a config file through the base helper, bounded by kMaxFileBytes.
 */
#include "base/file.h"
#include "config/config.h"

namespace trelm::config {

base::Result<std::string> ReadFile(std::string_view path) { return base::ReadFileLimited(path, kMaxFileBytes); }

}  // namespace trelm::config
