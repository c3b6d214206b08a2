// Path texts as the install transaction compares them: the clean form (no doubled "/", no "."
// elements, ".." undone where it can be), the last element and the folder, and whether one
// path lies inside another. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace trelm::install {

// "." for an empty path; "/" stays "/".
std::string cleanPath(std::string_view path);
// The last element of the clean path ("/" for "/", "." for "").
std::string pathBase(std::string_view path);
// The clean path without its last element ("/" for "/a", "." for "a").
std::string pathDir(std::string_view path);
std::string pathJoin(std::string_view dir, std::string_view name);
// `child` is `parent` or below it; a name that merely begins with two dots is below.
bool pathContains(std::string_view parent, std::string_view child);
// Either contains the other.
bool pathsOverlap(std::string_view a, std::string_view b);

}  // namespace trelm::install
