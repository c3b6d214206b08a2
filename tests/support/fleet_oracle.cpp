/*
 * Runs the fleet_oracle.py script of the source tree under python3 and turns its exit into an
 * answer, with files for its arguments written to the object's temporary folder.
 */
#include "support/fleet_oracle.h"

#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/process.h"
#include "trelm_test_paths.h"

namespace testsupport {

namespace base = trelm::base;

OracleAnswer FleetOracle::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), std::string(TRELM_SOURCE_DIR) + "/tests/support/fleet_oracle.py");
  base::ProcessSpec spec{.path = "python3", .args = std::move(args)};
  auto result = base::RunProcess(base::Context::Background(), std::move(spec));
  if (!result) {
    std::fprintf(stderr, "cannot start python3: %s\n", result.error().message().c_str());
    std::abort();
  }
  // A failing script is an answer, not an abort, so a test can expect a rejection and check its
  // error text.
  if (!result->Success()) return {.ok = false, .out = result->error_output};
  return {.ok = true, .out = result->output};
}

std::string FleetOracle::File(std::string_view name, std::string_view bytes) const {
  // Using a name again replaces the earlier file.
  const std::string path = dir_.Join(name);
  if (auto written = base::WriteFileAtomic(path, bytes); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    std::abort();
  }
  return path;
}

}  // namespace testsupport
