/*
 * Splits a Guardian exec line into its executable and config path, refusing other shapes, and has
 * the unit written from those two parts rather than from the line's own text.
 */
#include "install/guardian_exec_line.h"

#include <array>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "install/guardian_unit.h"
#include "runtimedir/runtimedir.h"

namespace trelm::install {
namespace {

std::array<std::string, 2> trustedExecutables() {
  return {runtimedir::ExecutablePath(kRuntimeRoot), std::string(kLegacyExecutable)};
}

// The count is tested first, which keeps the indexing in range and refuses trailing words such as
// --debug.
bool guardianArguments(const std::vector<std::string_view>& words) {
  return words.size() == 5 && words[0] == "guardian" && words[1] == "--config" &&
         words[2].starts_with('/') && words[3] == "--listen-dns" &&
         words[4] == kGuardianListenDNS;
}

}  // namespace

base::Result<guardianExecStart> parseGuardianExecStart(std::string_view line) {
  for (const std::string& executable : trustedExecutables()) {
    const std::string prefix = executable + " ";
    if (!line.starts_with(prefix)) continue;
    const auto words = base::Fields(line.substr(prefix.size()));
    // Once an executable matches, wrong arguments fail at once and the next executable is not
    // tried.
    if (!guardianArguments(words)) {
      return base::Fail(
          base::Errorf("guardian ExecStart {} has unexpected arguments", base::Quote(line)));
    }
    // The words are views into the caller's line, so the path is copied to outlive it.
    return guardianExecStart{.Executable = executable, .ConfigPath = std::string(words[2])};
  }
  return base::Fail(base::Errorf(
      "guardian ExecStart {} does not start with a trusted trelm executable", base::Quote(line)));
}

base::Status WriteUnit(std::string_view exec_line) {
  auto parsed = parseGuardianExecStart(exec_line);
  if (!parsed) return base::Fail(parsed.error());
  return WriteGuardianUnit(parsed->Executable, parsed->ConfigPath);
}

}  // namespace trelm::install
