// What `trelm doctor` gathers on this Mac as the user who runs it: the configuration file,
// the server probe, the Core behind its control socket, the Guardian behind its local API, the
// launchd service, the traffic outcomes, the bypass routes and the fleet role. No failure stops
// the collection: each becomes a fact the judgement turns into a check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "doctor/facts.h"
#include "doctor/report.h"
#include "guardianapi/status.h"
#include "setup/probe_server.h"
#include "sockaudit/sockaudit.h"

namespace trelm::cli {

struct doctorOptions {
  std::string config_path;
  std::string target;  // the probe's "host:port" through the tunnel
  base::Duration timeout{0};
  bool skip_probe = false;
  bool platform_checks = false;
};

struct guardianRulesAnswer {
  std::optional<rulereview::Report> review;
  std::string config_path;
};

// The sources a collection asks; tests replace them.
struct doctorFactDeps {
  std::string version;
  std::string core_socket;
  std::string guardian_socket;
  // The rules and their review through the Guardian, for a file this user cannot read.
  std::function<base::Result<guardianRulesAnswer>(const base::Context&)> guardian_rules;
  // The direct way out as the live observation sees it; absent: false.
  std::function<tristate::Tristate(const base::Context&)> direct_egress;
  // The Guardian's fleet status reply as JSON.
  std::function<base::Result<std::string>(const base::Context&)> fleet_status;
  std::function<doctor::Check(const std::string& link, const std::string& target, base::Duration timeout,
                              const setup::ProbeExecutables& executables)>
      probe;
  std::function<std::vector<doctor::Check>(const base::Context&)> service;
  // Other programs holding the DNS port trelm listens on; absent: not looked at.
  std::function<std::vector<sockaudit::PortHolder>()> dns_port_holders;
  // What the machine shows against what the Guardian's status claims; absent: not observed.
  std::function<doctor::ObservedFact(const base::Context&, const guardianapi::Status&)> observed;
  // Other software and leftovers that can fight with the protection; asked only when the
  // options ask for the platform checks.
  std::function<std::vector<doctor::Check>(const base::Context&)> platform;
};

// The live sources of this machine, over these two sockets.
doctorFactDeps liveDoctorFactDeps(std::string version, std::string core_socket, std::string guardian_socket);

// Fails when another program holds the DNS port, naming it and the way out.
doctor::Check dnsPortCheck(const std::vector<sockaudit::PortHolder>& holders);

doctor::Facts collectDoctorFacts(const base::Context& ctx, const doctorOptions& options, const doctorFactDeps& deps);
doctor::Report collectClientDoctorWith(const base::Context& ctx, const doctorOptions& options,
                                       const doctorFactDeps& deps);

// "probe": ok with the target and the latency through a temporary tunnel, fail with why not,
// warn when there is no runtime folder to run it in.
doctor::Check probeCheck(const std::string& link, const std::string& target, base::Duration timeout,
                         const setup::ProbeExecutables& executables);

}  // namespace trelm::cli
