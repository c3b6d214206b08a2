// The folder where the stand-in keeps what macOS keeps in the kernel or its own stores (the
// pf enable tokens) and the fixtures of what this machine has no source for.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace trelm::standin {

inline constexpr std::string_view kStandinStateDir = "/var/run/macos-standin";

// $TRELM_STANDIN_STATE_DIR when set, else kStandinStateDir.
inline std::string StandinStateDir() {
  const char* dir = std::getenv("TRELM_STANDIN_STATE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : std::string(kStandinStateDir);
}

}  // namespace trelm::standin
