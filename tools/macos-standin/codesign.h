// codesign as the product and its tests use it. "--sign IDENTITY PATH" seals a bundle: it
// writes "Contents/_CodeSignature/CodeResources" with each file's path, mode and SHA-256.
// "--verify --deep --strict PATH" re-reads the bundle against that seal and exits 1 with a
// codesign-like line naming PATH and the first file that was changed, added or is missing.
// Every call is appended, one line of tab-separated arguments, to "codesign-calls" in the
// state folder when that folder exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trelm::standin {

inline constexpr const char* kCodesignCallsFile = "codesign-calls";
inline constexpr std::string_view kCodeResources = "Contents/_CodeSignature/CodeResources";

// The seal of the bundle at `path` as it is now: one "MODE SHA256 PATH" line per regular file
// (the seal itself left out), in path order; empty when the tree cannot be read.
std::string SealBundle(const std::string& path);

int Codesign(const std::vector<std::string>& args);

}  // namespace trelm::standin
