// Pointing one macOS network service's DNS at the Guardian's listener on 127.0.0.1 and giving
// the user's own servers back exactly as they were. The servers found before the first
// takeover are kept in a state file until a restore has been verified, so they survive any
// number of takeovers, restarts and crashes. A takeover and a restore each hold an advisory
// lock on the state file's folder for their whole run, so callers in different processes
// never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"

namespace trelm::install {

inline constexpr std::string_view kDNSStatePath = "/var/lib/trelm/dns-original.json";
inline constexpr std::string_view kDNSTakeoverAddress = "127.0.0.1";

inline const base::Sentinel errNoServiceOnTheDefaultRoute{
    "the default route is not on any macOS network service"};

// The installer's view of the takeover.
struct DNSStatus {
  bool Supported = false;
  bool Enabled = false;
  std::string Service;
  std::vector<std::string> Servers;
  bool StateSaved = false;
  std::string StatePath;
  std::string Detail;
  bool operator==(const DNSStatus&) const = default;
};

base::json::Object ToJson(const DNSStatus& status);

class DNSCommandRunner {
 public:
  virtual ~DNSCommandRunner() = default;
  // Standard output and standard error together.
  virtual base::Result<std::string> CombinedOutput(const base::Context& ctx,
                                                   std::string_view program,
                                                   const std::vector<std::string>& args) = 0;
  // Output passed through to this process's own.
  virtual base::Status Run(const base::Context& ctx, std::string_view program,
                           const std::vector<std::string>& args) = 0;
};

// What an operation found or left, beside its failure (absent on success).
struct DNSOutcome {
  DNSStatus status;
  base::Status result = base::Ok();
};

// For `service`, or the service that carries the default route when it is empty; with the
// real commands and the fixed state file.
DNSOutcome InspectDNSContext(const base::Context& ctx, std::string_view service);
DNSOutcome EnableDNSContext(const base::Context& ctx, std::string_view service);
DNSOutcome DisableDNSContext(const base::Context& ctx, std::string_view service);
DNSOutcome InspectDNS(std::string_view service);

// The real commands, through the macOS command seam.
std::unique_ptr<DNSCommandRunner> SystemDNSCommandRunner();

// The same over a given runner and state file.
DNSOutcome inspectDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                             const std::string& state_path,
                                             std::string_view service);
DNSOutcome enableDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                            const std::string& state_path,
                                            std::string_view service);
DNSOutcome disableDNSDarwinContextWithRunner(const base::Context& ctx, DNSCommandRunner& runner,
                                             const std::string& state_path,
                                             std::string_view service);

}  // namespace trelm::install
