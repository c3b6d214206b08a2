// This build as the next release, v0.5.22: the same program with its version text changed, so
// an update test installs and starts a real trelm that reports the new version.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

// The version text is changed in the program's read-only data and in the instructions that
// write the text in place (the compiler stores "v0.5" and "5.21" as two overlapping
// immediates).
inline std::string BuildAsTheNewVersion() {
  std::string program = base::ReadFile(TRELM_EXE_PATH).value_or("");
  int patched = 0;
  for (std::size_t at = program.find("v0.5"); at != std::string::npos; at = program.find("v0.5", at + 1)) {
    const std::size_t tail = program.find("5.21", at);
    if (tail == std::string::npos || tail - at > 24) continue;
    program.replace(tail, 4, "5.22");
    ++patched;
  }
  EXPECT_GT(patched, 1) << "the version text and the stores of it";
  EXPECT_EQ(program.find("v0.5.21"), std::string::npos);
  return program;
}

}  // namespace trelm::e2e
