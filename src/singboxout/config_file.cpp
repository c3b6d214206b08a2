#include "singboxout/config_file.h"

#include "base/file.h"

namespace trelm::singboxout {

base::Status WriteConfig(std::string_view path, std::string_view document) {
  // Rewritten before every start of the child, which reads it at once: a crash
  // loses nothing that the next start would not write again, so no flushes.
  const base::WriteOptions options{.mode = 0600, .sync_file = false, .sync_dir = false};
  auto written = base::WriteFileAtomic(path, document, options);
  if (!written) return base::Fail(base::Errorf("写 sing-box 配置: {}", written.error()));
  return base::Ok();
}

}  // namespace trelm::singboxout
