/*
 * Works out an application's name, bundle and background state from the text of its executable
 * path. DisplayName and BundlePath trim the path and search for the same marker, so they agree on
 * the bundle. ExecIsBackground builds on BundlePath and asks the caller's reader only for a
 * bundled path.
 */
#include "appattr/identity.h"

#include "base/strings.h"

namespace trelm::appattr {

namespace {

constexpr std::string_view kBundleInside = ".app/";
constexpr std::string_view kBundleSuffix = ".app";

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string DisplayName(std::string_view exec_path) {
  const std::string_view path = base::TrimSpace(exec_path);
  if (path.empty()) return "";
  // The first match is the outermost bundle, so a helper in a nested bundle takes the outer name.
  if (const std::size_t inside = path.find(kBundleInside); inside != std::string_view::npos) {
    return BaseName(path.substr(0, inside));
  }
  if (path.ends_with(kBundleSuffix)) {
    return BaseName(path.substr(0, path.size() - kBundleSuffix.size()));
  }
  return BaseName(path);
}

std::string BundlePath(std::string_view exec_path) {
  const std::string_view path = base::TrimSpace(exec_path);
  if (const std::size_t inside = path.find(kBundleInside); inside != std::string_view::npos) {
    // Adds the length of ".app", without the slash, to end the result at the bundle itself.
    return std::string(path.substr(0, inside + kBundleSuffix.size()));
  }
  if (path.ends_with(kBundleSuffix)) return std::string(path);
  return "";
}

bool ExecIsBackground(std::string_view exec_path, const BundleFlagReader& flags) {
  // Must come first: an empty path has no bundle and would otherwise count as background.
  if (exec_path.empty()) return false;
  const std::string bundle = BundlePath(exec_path);
  if (bundle.empty()) return true;
  if (!flags) return false;
  const auto read = flags(bundle);
  return read && (read->UIElement || read->BackgroundOnly);
}

}  // namespace trelm::appattr
