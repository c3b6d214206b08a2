/*
 * Carries out the setup, probe and link-bundling commands. Setup resolves the links, probes the
 * first one, writes the configuration, applies router mode and installs the service, in that
 * order, and each step that returns an error ends the run. Probe makes the same connectivity check
 * but writes no configuration, and bundling only validates links and prints one envelope. Progress
 * goes to the invocation's output, while warnings go to standard error.
 */
#include "cli/setup/setup_actions.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "base/strings.h"
#include "cli/setup/setup_links.h"
#include "cli/shared/terminal_text.h"
#include "cli/shared/user_runtime_dir.h"
#include "gateway/lan_cidrs.h"
#include "guardian/lan/listen_addrs.h"
#include "install/guardian_exec_line.h"
#include "install/guardian_unit.h"
#include "install/replace_binary.h"
#include "install/unified_layout.h"
#include "linkkind/kind.h"
#include "runtimedir/runtimedir.h"
#include "setup/egress.h"
#include "setup/first_config.h"
#include "setup/probe_server.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

// Applies to setup only; the probe command takes its limit from its own timeout option.
constexpr auto kSetupProbeLimit = std::chrono::seconds(15);
constexpr std::string_view kLegacyExecutable = "/usr/local/bin/trelm";
constexpr std::string_view kReportsDir = "/var/lib/trelm/reports";

// An empty text means there is nothing to warn about, so callers can pass the result of a check
// straight in.
void warn(std::string_view text) {
  if (!text.empty()) std::cerr << text << "\n";
}

// lstat does not follow links, so a symlink counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Used only when router mode is asked for without an explicit LAN list.
std::vector<std::string> detectedLANs() {
  std::vector<gateway::IfaceCIDR> candidates;
  for (const auto& addr : guardian::lan::SystemIfaceAddrs()) candidates.push_back({addr.Name, addr.Prefix.String()});
  return gateway::SelectLANCIDRs(candidates);
}

// The configuration written: replaced transports of an existing file (with what changed),
// or a fresh one.
base::Status writeConfiguration(Invocation& inv, const std::string& path, const configLinks& resolved,
                                const std::string& udp_transport) {
  const bool force = inv.Bool("force");
  // An existing file is kept and only its transports are replaced, unless force asks for a fresh
  // one.
  if (exists(path) && !force) {
    // The result holds what the file had before the update, which the change lines need in order
    // to compare old with new.
    auto before = setup::UpdateTransports(path, resolved.links, udp_transport);
    if (!before) return base::Fail(before.error());
    for (const std::string& line : transportChangeLines(*before, resolved.links, udp_transport)) {
      inv.out() << line << "\n";
    }
    return base::Ok();
  }
  return setup::WriteConfig(path, resolved.links, udp_transport, force);
}

// Takes the path in two forms: the absolute one goes into the service definition, which cannot
// depend on the folder the user ran the command from, and the given one is echoed back in
// messages.
base::Status installService(Invocation& inv, std::string_view platform, const std::string& given_path,
                            const std::string& absolute_path) {
  // With a current runtime in place, only the Guardian unit is rewritten. Returning here matters,
  // because the self-install further down would replace the CLI bridge.
  if (runtimedir::Current(install::kRuntimeRoot)) {
    if (auto written = install::WriteGuardianUnit(install::GuardianUnitExecutable(), absolute_path); !written) {
      return base::Fail(base::Errorf("could not write the Guardian service: {}", written.error()));
    }
    inv.out() << "✓ Unified layout: the CLI bridge is kept, and Guardian points at the runtime\n"
              << "✅ Config written to " << given_path
              << ", and Guardian now points at the unified runtime. Next: trelm up\n";
    return base::Ok();
  }
  // Tested after the healthy case and before the self-install, so a damaged unified installation
  // stops with repair steps.
  if (install::UnifiedLayoutDegraded()) {
    return base::Fail(base::Error(
        "the unified installation is broken (runtime/current is incomplete): open /Applications/Trelm.app and "
        "click Install trelm to repair it, or run sudo /Applications/Trelm.app/Contents/Resources/trelm-cli "
        "app-install. To avoid overwriting the CLI bridge, this command will not fall back to a legacy "
        "installation."));
  }
  // Must come before the unit is written, because the path it returns goes into the service's
  // start line.
  auto installed = install::SelfInstall();
  if (!installed) return base::Fail(base::Errorf("installing trelm onto PATH: {}", installed.error()));
  const std::string exec_line =
      buildExecStartWith(platform, *installed, absolute_path, install::GuardianExecutable());
  if (auto written = install::WriteUnit(exec_line); !written) return written;
  inv.out() << "✅ trelm installed at " << kLegacyExecutable << ", config written to " << given_path
            << ", service installed. Next: trelm up\n";
  return base::Ok();
}

// The order protects the user's files: everything that can be refused from the arguments, and the
// strict connectivity check, comes before the first write.
base::Status setupAction(Invocation& inv, std::string_view platform) {
  const std::vector<std::string>& args = inv.Args();
  if (args.empty()) return base::Fail(base::Error("usage: sudo trelm setup <client-link>"));
  // The platform is tested first, so the router and lan options are only read on Linux.
  const bool linux_router = platform == "linux" && inv.Bool("router");
  if (platform == "linux" && !inv.StringList("lan").empty() && !linux_router) {
    return base::Fail(base::Error("--lan only makes sense with --router"));
  }
  if (auto checked = checkSetupArgs(args); !checked) return checked;
  auto resolved = resolveConfigLinks(args.front());
  if (!resolved) return base::Fail(resolved.error());
  // This check sees the text as typed, whereas the protocol advice below looks at the first
  // resolved link.
  warn(rawLinkRisk(base::TrimSpace(args.front())));
  warn(protocolAdvisory(resolved->first));
  if (resolved->links.size() > 1) {
    inv.out() << "🔀 Multiple transports: " << resolved->links.size()
              << ", with automatic failover (the main one comes first)\n";
  }
  std::string udp_transport;
  // A blank value counts as no option at all, which leaves udp_transport empty.
  if (const std::string udp(base::TrimSpace(inv.String("udp"))); !udp.empty()) {
    auto udp_links = resolveConfigLinks(udp);
    if (!udp_links) return base::Fail(base::Errorf("the --udp link is not valid: {}", udp_links.error()));
    // If the option holds a bundle, only its first link is used, and it is redacted before being
    // printed.
    udp_transport = udp_links->links.front();
    inv.out() << "⚡ Split by kind: UDP uses a dedicated transport (" << redactLink(udp_transport) << ")\n";
  }
  const std::string path = inv.String("config");
  // Flushed because the probe can take up to 15 seconds, and the user should see the line before
  // that wait.
  inv.out() << "⏳ Checking connectivity…\n" << std::flush;
  // Only the first link is probed, so the failover links of a bundle are not tested here.
  auto latency = setup::ProbeServer(std::string(kRootRuntimeDir), resolved->first, inv.String("target"),
                                    kSetupProbeLimit, setup::ConfiguredProbeExecutables(path));
  if (latency) {
    // A failed probe has two outcomes: with strict it ends setup before any file is touched,
    // otherwise it is a warning and setup goes on.
    inv.out() << "✅ Server reachable, latency " << *latency << "ms\n";
  } else if (inv.Bool("strict")) {
    return base::Fail(base::Errorf("connectivity check failed: {}", latency.error()));
  } else {
    std::cerr << "\u26a0\ufe0f  Connectivity check did not pass (the config is written anyway, so you can look "
                 "into it later): "
              << terminalSafe(latency.error().message()) << "\n";
  }
  if (auto written = writeConfiguration(inv, path, *resolved, udp_transport); !written) return written;
  if (linux_router) {
    // LANs named by the user win; detection fills in only when none were given.
    std::vector<std::string> lans = inv.StringList("lan");
    if (lans.empty()) lans = detectedLANs();
    // Works on the file at this path, so it has to follow writeConfiguration.
    if (auto routed = setup::SetRouterMode(path, lans); !routed) return routed;
  }
  // The error_code overload reports failure through this variable, where the other form would
  // throw.
  std::error_code no_absolute;
  const std::string absolute = std::filesystem::absolute(path, no_absolute).string();
  if (no_absolute) return base::Fail(base::Errorf("making {} absolute: {}", path, no_absolute.message()));
  if (auto installed = installService(inv, platform, path, absolute); !installed) return installed;
  inv.out() << "Problem reports: when trelm fails, it sends a redacted report to the trelm maintainer (through the "
               "tunnel only). Copies stay in "
            << kReportsDir << " (trelm reports); turn it off with reports: off in the config.\n";
  return base::Ok();
}

}  // namespace

// The platform is copied into the closure because the returned action may run after the viewed
// text is gone.
Action setupActionFor(std::string_view platform) {
  return [platform = std::string(platform)](Invocation& inv) { return setupAction(inv, platform); };
}

// Unlike setup, a failed check is an error here in every case, since the check is the whole
// purpose of the command.
base::Status probeAction(Invocation& inv) {
  if (inv.Args().empty()) return base::Fail(base::Error("usage: trelm probe <client-link>"));
  const std::string& argument = inv.Args().front();
  auto link = normalizeClientLink(argument);
  if (!link) return base::Fail(link.error());
  warn(rawLinkRisk(base::TrimSpace(argument)));
  warn(protocolAdvisory(link->inner));
  // Uses the user's own runtime folder, where setup passes the root one.
  auto folder = userRuntimeDir();
  if (!folder) return base::Fail(folder.error());
  inv.out() << "⏳ Checking connectivity…\n" << std::flush;
  auto latency = setup::ProbeServer(*folder, link->inner, inv.String("target"), inv.Duration("timeout"));
  if (!latency) return base::Fail(base::Errorf("connectivity check failed: {}", latency.error()));
  inv.out() << "✅ Server reachable, latency " << *latency << "ms\n";
  return base::Ok();
}

base::Status linkAction(Invocation& inv) {
  const std::vector<std::string>& args = inv.Args();
  if (args.empty()) {
    return base::Fail(base::Error(
        "usage: trelm trelmlink <link> [link2 ...] (brook:// or vless://; more than one makes a failover bundle)"));
  }
  // Every argument is checked before anything is printed, so one bad link among several yields an
  // error and no partial bundle.
  for (const std::string& arg : args) {
    // The same checks as setup's: what the bundle carries must be the link given.
    if (!linkkind::IsClientLink(arg) || !resolveConfigLinks(arg)) {
      // The rejected text is cut to 256 bytes and passed through terminalSafe, as it is arbitrary
      // input about to be shown on a terminal.
      return base::Fail(base::Errorf("unsupported link (only brook/vless/hysteria2/trojan/ss/vmess): {}",
                                     terminalSafe(arg.substr(0, 256))));
    }
  }
  // The links are packed in the order given, and that order matters because the first one is
  // treated as the main transport.
  inv.out() << trelmlink::EncodeMulti(args) << "\n";
  return base::Ok();
}

}  // namespace trelm::cli
