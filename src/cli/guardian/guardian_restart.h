// The last step of an update that replaced the executable in place: restart the Guardian
// service, wait until it answers with the new version and protection is back, and say in two
// lines what was seen, with a verdict a caller can act on.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/status.h"

namespace trelm::cli {

struct guardianRestart {
  std::function<base::Status(const base::Context&)> restart;
  std::function<base::Result<guardianapi::Status>(const base::Context&)> status;
  std::chrono::nanoseconds wait = std::chrono::seconds(90);
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);
};

enum class restartVerdict {
  kSettled = 0,       // the Guardian runs the new version and the outcome is settled
  kUnconfirmed = 1,   // the restart failed, was cut short, or the new version is not confirmed
  kTunnelTrouble = 2, // the new Guardian runs, its Core is not on it and the tunnel is unwell
};

struct restartReport {
  std::vector<std::string> lines;  // always two
  restartVerdict verdict = restartVerdict::kUnconfirmed;
};

// Waits on the context's clock.
restartReport restartGuardianAfterUpdateVerdict(const base::Context& ctx,
                                                const guardianRestart& deps,
                                                const std::string& newVersion);

// The step after an in-place replacement of the executable: a service that runs the Guardian
// is restarted onto `newVersion` with the report printed on `out`; otherwise a line says when
// the new version takes effect. Never fails.
base::Status finishGuardianServiceUpdate(const base::Context& ctx, const std::string& executable,
                                         const std::string& newVersion, std::ostream& out = std::cout);

// The label of a protection state in the report; an empty state reads "unknown".
std::string protectionLabel(const std::string& state);

// The message with every run of white space folded into one space; "no reason given" for
// none.
std::string oneLine(const std::optional<base::Error>& err);

}  // namespace trelm::cli
