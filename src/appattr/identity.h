// Application identity from an executable path: the application's name, its ".app" bundle
// and whether it is a background application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::appattr {

// The two Info.plist flags that mark a bundle as a background application.
struct BundleFlags {
  bool UIElement = false;       // "LSUIElement"
  bool BackgroundOnly = false;  // "LSBackgroundOnly"

  bool operator==(const BundleFlags&) const = default;
};

// A bundle path's flags, or nothing when its Info.plist cannot be read.
using BundleFlagReader = std::function<std::optional<BundleFlags>(std::string_view bundle)>;

// The base name of the outermost ".app" bundle without ".app", else the executable's base
// name; empty for an empty path.
std::string DisplayName(std::string_view exec_path);

// The outermost ".app" bundle that holds the path (or the path itself when it ends in
// ".app"); empty when there is none.
std::string BundlePath(std::string_view exec_path);

// An executable outside every bundle is background; one inside a bundle is when its flags
// say so. Without a reader, or with unreadable flags, a bundled executable is not.
bool ExecIsBackground(std::string_view exec_path, const BundleFlagReader& flags);

}  // namespace trelm::appattr
