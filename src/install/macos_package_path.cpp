#include <array>

#include "base/quote.h"
#include "install/macos_package.h"

namespace trelm::install {
namespace {

constexpr std::array<std::string_view, 3> kMacOSAppExecutables = {
    "Contents/MacOS/TrelmMenu", "Contents/Resources/trelm-cli", "Contents/Resources/trelm-bridge"};

// A control character or NUL in an entry name would reach file names, logs and the signature
// tool's output unchanged; no bundle file has one.
bool packagePathHasControl(std::string_view name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// No empty, "." or ".." elements: the name is its own clean form and stays inside.
bool packagePathIsClean(std::string_view name) {
  if (name == ".") return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto element = name.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

base::Status validateMacOSPackagePath(std::string_view name) {
  std::string_view judged = name;
  if (judged.ends_with('/')) judged.remove_suffix(1);
  if (judged.empty() || judged.starts_with('/') || judged.find('\\') != std::string_view::npos ||
      packagePathHasControl(judged) || !packagePathIsClean(judged)) {
    return base::Fail(base::Errorf("macOS package contains unsafe path {}",
                                   base::Quote(base::CutForMessage(name))));
  }
  return base::Ok();
}

mode_t MacOSAppFileMode(std::string_view path) {
  for (auto executable : kMacOSAppExecutables) {
    if (path == executable) return 0755;
  }
  return 0644;
}

}  // namespace trelm::install
