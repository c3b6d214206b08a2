// What the browser tests of the leak-check page share: the DevTools driver, the URL the `open`
// stand-in received, and the class the page gives a row of each verdict.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

inline const std::string kPageDriver = std::string(TRELM_SOURCE_DIR) + "/tests/e2e/leakcheck/page_driver.py";

// Drives the deep test on the page: see the script's own description.
inline const std::string kDeepDriver = std::string(TRELM_SOURCE_DIR) + "/tests/e2e/leakcheck/deep_driver.py";

inline bool BrowserInstalled() {
  return static_cast<bool>(base::LookPath("chromium")) && static_cast<bool>(base::LookPath("python3")) &&
         static_cast<bool>(base::ReadFile("/usr/lib/python3/dist-packages/websocket/__init__.py"));
}

// The first URL the stand-in's `open` wrote into `file`, while the command still runs.
inline std::string AwaitOpenedURL(const std::string& file, base::Process& command) {
  for (int i = 0; i < 600 && command.Running(); ++i) {
    auto text = base::ReadFile(file);
    const std::size_t end = text ? text->find('\n') : std::string::npos;
    if (end != std::string::npos) return std::string(base::TrimSpace(text->substr(0, end)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

inline std::string VerdictClass(const std::string& verdict) {
  return "row " + (verdict == "not checked" ? std::string("notchecked") : verdict);
}

}  // namespace trelm::e2e
