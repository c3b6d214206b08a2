#include <cstddef>

#include "base/quote.h"
#include "runtimedir/runtimedir.h"

namespace trelm::runtimedir {
namespace {

// The longest entry name macOS and Linux allow.
constexpr std::size_t kMaxEntryName = 255;
// ".staging-" and ".discard-" are the longest names built from a version.
constexpr std::size_t kMaxVersionName = kMaxEntryName - std::string_view(".staging-").size();

bool validVersionName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxVersionName && name != "current" &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos && !name.starts_with('.');
}

}  // namespace

base::Status ValidateVersionName(std::string_view name) {
  if (validVersionName(name)) return base::Ok();
  return base::Fail(base::Errorf("runtime version name {} invalid", base::Quote(base::CutForMessage(name))));
}

std::string CurrentLink(std::string_view root) { return std::string(root) + "/current"; }

std::string ExecutablePath(std::string_view root) { return CurrentLink(root) + "/trelm"; }

bool Installed(std::string_view root) { return Current(root).has_value(); }

}  // namespace trelm::runtimedir
