// `trelm server doctor`: the proxy server's configuration, its generated core configuration
// and hardening, its port, its camouflage name, its systemd unit and every share, printed as
// status lines or as the doctor report. It reads only.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/shared/parser.h"
#include "doctor/check.h"
#include "doctor/report.h"

namespace trelm::cli {

// What the doctor asks the machine; the real machine's by default.
struct serverDoctorDeps {
  std::string version;
  std::string singbox_path;
  std::string unit_file;
  // The trimmed answer of `systemctl ACTION UNIT`, "unknown" when it failed with no output.
  std::function<std::string(std::string_view action, std::string_view unit)> service_state;
  std::function<bool(int port)> is_listening;
  // Advice lines for a REALITY camouflage name; empty when it is fit.
  std::function<std::vector<std::string>(std::string_view sni)> check_sni;
};

serverDoctorDeps liveServerDoctorDeps(std::string version);

// The report of `server doctor --json`.
doctor::Report collectServerDoctor(const std::string& config_path, const std::string& shares_dir,
                                   const serverDoctorDeps& deps);

// One check per share, or one "shares" check when there are none or they cannot be read.
std::vector<doctor::Check> shareChecks(const std::string& shares_dir, const serverDoctorDeps& deps);

// The text run: one "[STATUS] name: detail" line per finding.
void printServerDoctor(std::ostream& out, const std::string& config_path,
                       const std::string& shares_dir, const serverDoctorDeps& deps);

base::Status serverDoctorAction(Invocation& inv);

}  // namespace trelm::cli
