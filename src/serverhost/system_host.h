// The real machine behind the safe rewrite: `ss` and the holders' cgroup files for who holds
// a port, `systemctl` for the units.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "serverhost/safe_rewrite.h"

namespace trelm::serverhost {

// `systemctl` by name with the arguments, its output on the terminal: "systemctl ARGS: cause".
base::Status runSystemctl(const std::vector<std::string>& args);

// The trimmed output of `systemctl is-active UNIT`, or "unknown" when it prints nothing.
std::string serviceState(std::string_view unit);
// The same for `systemctl is-enabled UNIT`.
std::string serviceEnabledState(std::string_view unit);

std::unique_ptr<serverHost> systemServerHost();

}  // namespace trelm::serverhost
