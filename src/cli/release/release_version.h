// Release-version order: "v" and three numeric parts compared as numbers, so v0.10.0 is
// newer than v0.9.9. An update is offered only upward; an old release served again, with its
// own valid signature, must never take a machine back.
#pragma once

#include <string_view>

namespace trelm::cli {

// A build that is not a release ("dev", "unknown", empty): any release moves it on.
bool developmentBuild(std::string_view version);

// Whether `latest` is strictly newer than `current` (any release over a development build);
// a version that is not of the release form is never newer.
bool releaseNewer(std::string_view latest, std::string_view current);

// Whether installing `latest` over `current` goes backwards or sideways to another form:
// false for the same version, a newer one, or any over a development build.
bool releaseDowngrade(std::string_view latest, std::string_view current);

}  // namespace trelm::cli
