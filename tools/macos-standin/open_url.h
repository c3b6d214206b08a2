// open as the leak check uses it: "open <url>" hands the URL to the test's browser driver by
// appending it, one line each, to "open-urls" in the stand-in's state folder.
#pragma once

#include <string>
#include <vector>

namespace trelm::standin {

inline constexpr const char* kOpenURLsFile = "open-urls";

int Open(const std::vector<std::string>& args);

}  // namespace trelm::standin
