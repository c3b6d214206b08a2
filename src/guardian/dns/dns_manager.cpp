/*
 * Turns the installer's DNS outcomes into the Guardian's state names. Ensure, inspect and restore
 * share one helper, which passes the stored service name to the matching callback and maps what
 * comes back. The service and callbacks are fixed at construction, and no result is cached between
 * calls.
 */
#include "guardian/dns/dns_manager.h"

namespace trelm::guardian {
namespace {

class PlatformDNSManager : public DNSManager {
 public:
  PlatformDNSManager(std::string service, InstallerDNSCalls calls)
      : service_(std::move(service)), calls_(std::move(calls)) {}

  // Makes no installer call; the default status already reads "unknown".
  DNSStatus Baseline() override { return DNSStatus{}; }
  DNSResult EnsureManaged(const base::Context& ctx) override { return Call(ctx, calls_.ensure); }
  DNSResult Inspect(const base::Context& ctx) override { return Call(ctx, calls_.inspect); }
  DNSResult Restore(const base::Context& ctx) override { return Call(ctx, calls_.restore); }

 private:
  DNSResult Call(const base::Context& ctx, const InstallerDNSCall& call) {
    install::DNSOutcome outcome = call(ctx, service_);
    // Failure is tested first, so a failed restore that still reports Enabled reads "unknown", not
    // "managed". Service and servers are kept even then.
    DNSStatus status{.State = !outcome.result          ? "unknown"
                              : outcome.status.Enabled ? "managed"
                                                       : "unmanaged",
                     .Service = outcome.status.Service,
                     .Servers = outcome.status.Servers};
    return {std::move(status), std::move(outcome.result)};
  }

  const std::string service_;
  const InstallerDNSCalls calls_;
};

}  // namespace

std::unique_ptr<DNSManager> NewPlatformDNSManager(std::string service, InstallerDNSCalls calls) {
  return std::make_unique<PlatformDNSManager>(std::move(service), std::move(calls));
}

std::string NormalizedDNSState(std::string_view state) {
  // The match is exact, so "Managed" becomes "unknown".
  for (std::string_view known : {"managed", "unmanaged", "not_needed", "unknown"}) {
    if (state == known) return std::string(known);
  }
  return "unknown";
}

}  // namespace trelm::guardian
