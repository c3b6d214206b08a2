// The independent python3 reading of the fleet and policy-sync blobs
// (tests/support/fleet_oracle.py), run as a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"

namespace testsupport {

struct OracleAnswer {
  bool ok = false;
  std::string out;  // standard output; standard error when it failed
};

class FleetOracle {
 public:
  // Runs one command of the oracle; a file argument is written from `files` first.
  OracleAnswer Run(std::vector<std::string> args) const;
  // A file of the oracle's folder holding `bytes`, for a command's argument.
  std::string File(std::string_view name, std::string_view bytes) const;

 private:
  trelm::base::TempDir dir_;
};

}  // namespace testsupport
