// The macOS update package: any bytes either fail or give a package whose bundle keeps the
// reader's own rules (required files present, names clean, contents within the limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/macos_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace install = trelm::install;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto package = install::ExtractMacOSPackage(bytes, "amd64");
  if (!package) {
    if (package.error().message().empty()) std::abort();
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& [path, content] : package->App) {
    if (!install::validateMacOSPackagePath("Trelm.app/" + path)) std::abort();
    total += content.size();
  }
  if (total > install::kMaxMacOSPackageBytes || package->CLI.empty() || package->Bridge.empty() ||
      package->App.at("Contents/Resources/trelm-cli") != package->CLI ||
      package->App.at("Contents/Resources/trelm-bridge") != package->Bridge) {
    std::abort();
  }
  return 0;
}
