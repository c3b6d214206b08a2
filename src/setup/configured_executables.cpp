/*
 * Reads the configured paths of the probe programs, giving empty ones when the configuration
 * cannot be loaded or lacks them.
 */
#include "setup/config_file.h"
#include "setup/probe_server.h"

namespace trelm::setup {

ProbeExecutables ConfiguredProbeExecutables(std::string_view config_path) {
  auto file = ConfigFile::Load(config_path);
  if (!file) return {};
  return {.singbox = ScalarValue(file->root().Get("singbox_bin")), .brook = ScalarValue(file->root().Get("brook"))};
}

}  // namespace trelm::setup
