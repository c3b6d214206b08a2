/*
 * Collects warnings about other network software by reading command output, and keeps the latest
 * list ready for readers. Each check runs its commands through an injected ReadCommand and stays
 * silent when a command fails. NetworkGuard runs a refresh once in Start and then from a periodic
 * job, and each refresh publishes a complete new list through an atomic pointer. Readers thus
 * never wait for a command, and the tracker and baseline need no lock because refreshes do not
 * overlap.
 */
#include "supervisor/guard/network_guard.h"

#include "base/clock.h"
#include "base/process.h"
#include "base/strings.h"
#include "macnetprobe/macnetprobe.h"
#include "platform/system_command.h"

namespace trelm::supervisor {
namespace {

stats::Warning Warn(std::string name, std::string detail, std::string hint) {
  stats::Warning warning;
  warning.Name = std::move(name);
  warning.Severity = "warn";
  warning.Detail = std::move(detail);
  warning.Hint = std::move(hint);
  return warning;
}

}  // namespace

base::Result<std::string> ReadSystemCommand(const base::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  base::ProcessSpec spec = platform::SystemCommand(program, args);
  spec.Combined();
  auto result = base::RunProcess(ctx, std::move(spec));
  // Checked before the process result, so a run cut short by a timeout or cancel reports the
  // context's error and not the exit failure it caused.
  if (auto err = ctx.Err()) return base::Fail(std::move(*err));
  if (!result) return base::Fail(std::move(result.error()));
  // A non-zero exit discards the output, even when the program printed something.
  if (auto exit = result->Exit(); !exit) return base::Fail(std::move(exit.error()));
  return std::string(base::TrimSpace(result->output));
}

bool AnyProcessDetected(const base::Context& ctx, const ReadCommand& read,
                        const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    auto out = read(ctx, "pgrep", {"-fl", pattern});
    // A failed command counts as no match, which fits pgrep: it exits with 1 when nothing matches.
    // The first hit ends the loop, so later patterns cost no further process.
    if (out && !out->empty()) return true;
  }
  return false;
}

stats::Warning TailscaleWarning(const base::Context& ctx, const ReadCommand& read) {
  if (!AnyProcessDetected(ctx, read, {"Tailscale", "tailscaled"})) return {};
  auto routes = read(ctx, "netstat", {"-rn", "-f", "inet"});
  // An unreadable routing table is treated like a ready route, so the warning appears only when
  // the table was read and the route is absent.
  if (!routes || macnetprobe::HasTailscaleOverlayRoute(*routes)) return {};
  return Warn("tailscale", "Tailscale is running but its overlay route is not ready",
              "wait for reconnect, or restart Tailscale after trelm is on");
}

stats::Warning SystemProxyWarning(const base::Context& ctx, const ReadCommand& read) {
  auto out = read(ctx, "scutil", {"--proxy"});
  if (!out || !macnetprobe::SystemProxyEnabled(*out)) return {};
  return Warn("system_proxy", "macOS system proxy is enabled while trelm is running",
              "verify this proxy is intentional");
}

stats::Warning PacketTunnelWarning(const base::Context& ctx, const ReadCommand& read) {
  auto out = read(ctx, "scutil", {"--nc", "list"});
  if (!out) return {};
  auto service = macnetprobe::ConnectedNetworkService(*out);
  if (service.empty()) return {};
  return Warn("packet_tunnel", "macOS VPN service active: " + service,
              "another VPN may own part of the network path");
}

std::vector<stats::Warning> CoexistenceWarnings(const base::Context& ctx, const ReadCommand& read) {
  std::vector<stats::Warning> out;
  for (auto check : {TailscaleWarning, SystemProxyWarning, PacketTunnelWarning}) {
    // An empty Name marks "nothing to say"; a new check must set Name or its warning is lost here.
    if (auto warning = check(ctx, read); !warning.Name.empty()) out.push_back(std::move(warning));
  }
  return out;
}

NetworkGuard::NetworkGuard(Collect collect, DetectTenants detect)
    : collect_(std::move(collect)), detect_(std::move(detect)) {
  // Warnings dereferences the stored pointer without a test, so an empty list has to be in place
  // before the first refresh.
  value_.Store(std::make_shared<const std::vector<stats::Warning>>());
}

// The job captures this, so it is stopped before the members it uses are destroyed.
NetworkGuard::~NetworkGuard() { refreshes_.stop(); }

void NetworkGuard::Start(const base::Context& ctx, detail::periodicJobs& jobs) {
  // Runs on the caller's thread, so a list is ready when Start returns, at the price of waiting
  // for that refresh.
  Refresh(ctx);
  // Its commands are bounded by the refresh's budget, so a slow one delays only this job.
  refreshes_ = jobs.every(ctx, kGuardRefreshInterval,
                          [this](const base::Context& running) { Refresh(running); }, {});
}

void NetworkGuard::Refresh(const base::Context& ctx) {
  auto [budget, release] = base::WithTimeout(ctx, kGuardRefreshBudget);
  auto warnings = collect_(budget, stray_);
  auto present = detect_();
  // Set once, by the first refresh, and never moved forward. If that refresh sees overlay B and a
  // later one sees A and B, A counts as late on each refresh while it is present, so its warning
  // does not vanish after one round.
  if (!baseline_) baseline_ = present;
  auto late = overlay::LateTenantWarning(overlay::TenantsAppearedSince(*baseline_, present));
  if (!late.Name.empty()) warnings.push_back(std::move(late));
  // Swaps in a whole new list instead of editing the old one, so a reader copying at that moment
  // sees either the old or the new list, never a mixture.
  value_.Store(std::make_shared<const std::vector<stats::Warning>>(std::move(warnings)));
  release();
}

std::vector<stats::Warning> NetworkGuard::Warnings() const { return *value_.Load(); }

}  // namespace trelm::supervisor
