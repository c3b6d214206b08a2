// The launchd control every unit operation goes through: whether launchd has a job loaded, and
// running `launchctl` with given arguments. The real control runs the system's launchctl; tests
// drive the plans with a substitute.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::install {

class guardianLaunchdControl {
 public:
  virtual ~guardianLaunchdControl() = default;
  // Whether launchd has the label loaded in the system domain.
  virtual base::Result<bool> Loaded(const base::Context& ctx, std::string_view label) = 0;
  // launchctl with the arguments; a failure names the command, its exit status and its output.
  virtual base::Status Run(const base::Context& ctx, const std::vector<std::string>& args) = 0;
};

// The system's launchctl. It keeps no state; when the context ends, a running launchctl is
// killed.
class execGuardianLaunchdControl final : public guardianLaunchdControl {
 public:
  base::Result<bool> Loaded(const base::Context& ctx, std::string_view label) override;
  base::Status Run(const base::Context& ctx, const std::vector<std::string>& args) override;
};

// Whether launchctl's output says the label is not there (not loaded, or disabled).
bool launchdLabelAbsent(std::string_view output);

}  // namespace trelm::install
