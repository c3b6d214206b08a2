// The temporary entries an update or install makes beside what it changes (an unpacked
// bundle, a staged application, a unit file before its rename) carry the making process's ID
// in their name: "<prefix><pid>-<random>". A run that is killed cannot remove its own, so the
// next run removes every such entry whose maker no longer runs.
#pragma once

#include <string>
#include <string_view>

namespace trelm::install {

// "<folder>/<prefix><this process's ID>-XXXXXX", for mkdtemp or mkstemps.
std::string LeftoverPattern(std::string_view folder, std::string_view prefix);
// The name prefix of this process's own entries: "<prefix><this process's ID>-".
std::string LeftoverPrefix(std::string_view prefix);

// Removes, relative to the folder's descriptor and never through a link, every entry of
// `folder` named "<prefix><pid>-..." that is root's and whose process is gone; an entry of a
// live process, of a process of another user or not named so stays. Returns how many went.
int SweepLeftovers(std::string_view folder, std::string_view prefix);

}  // namespace trelm::install
