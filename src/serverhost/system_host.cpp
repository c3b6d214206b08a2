/*
 * Answers questions about ports and units by running ss and systemctl and reading their output.
 * The systemHost class puts this behind the serverHost interface: Holders joins the ss listing
 * with each process's cgroup file to name its unit, and RetryingSingboxUnits lists units and then
 * asks for the start command of each. Queries whose output matters go through captured, while the
 * state queries ignore the exit status.
 */
#include "serverhost/system_host.h"

#include <fmt/format.h>

#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "install/server_units.h"

namespace trelm::serverhost {
namespace {

// A cgroup file is a few lines.
constexpr std::size_t kMaxCgroupBytes = 64 * 1024;

// Gives the output when the program ran and succeeded. A failed exit carries the trimmed error
// output as detail, if there is any.
base::Result<std::string> captured(const std::string& program, std::vector<std::string> args) {
  auto run = base::RunProcess(base::Context::Background(),
                              {.path = program, .args = std::move(args)});
  if (!run) return base::Fail(run.error());
  if (auto status = run->Exit(); !status) {
    const std::string_view detail = base::TrimSpace(run->error_output);
    if (detail.empty()) return base::Fail(status.error());
    return base::Fail(base::Errorf("{}: {}", status.error(), detail));
  }
  return std::move(run->output);
}

class systemHost final : public serverHost {
 public:
  base::Result<std::vector<portHolder>> Holders(const srvgen::Listener& listener) override {
    // The letters ask for no header, listening sockets, numeric ports and the owning process; u or
    // t picks the protocol. Anything but "udp" is looked up as TCP.
    const std::string flag = listener.Proto == "udp" ? "-Hlunp" : "-Hltnp";
    auto output = captured("ss", {flag});
    if (!output) {
      return base::Fail(base::Errorf("ss {}: {} (ss comes with iproute2)", flag, output.error()));
    }
    std::vector<portHolder> holders = parseSSListeners(*output, listener.Port);
    for (portHolder& holder : holders) {
      // A process may end between the listing and this read. Its holder then stays in the list,
      // just without a unit from here.
      if (auto cgroup = base::ReadFileLimited(fmt::format("/proc/{}/cgroup", holder.PID),
                                              kMaxCgroupBytes)) {
        holder.Unit = unitFromCgroup(*cgroup);
      }
    }
    return holders;
  }

  base::Result<std::vector<std::string>> RetryingSingboxUnits() override {
    // No legend and plain output leave one unit per line with its name as the first field, which
    // the loop below relies on.
    auto listing = captured("systemctl", {"list-units", "--type=service",
                                          "--state=activating,reloading", "--no-legend", "--plain"});
    if (!listing) return base::Fail(base::Errorf("systemctl list-units: {}", listing.error()));
    std::vector<std::string> units;
    for (std::string_view line : base::Split(*listing, "\n")) {
      const auto fields = base::Fields(line);
      // Skips blank lines and the server's own unit.
      if (fields.empty() || fields.front() == kServerUnit) continue;
      const std::string unit(fields.front());
      // The start command decides, not the unit's name. A unit whose query fails is passed over
      // and does not fail the whole call.
      auto exec = captured("systemctl", {"show", "-p", "ExecStart", "--value", unit});
      if (exec && exec->find("sing-box") != std::string::npos) units.push_back(unit);
    }
    return units;
  }

  base::Status Restart() override { return runSystemctl({"restart", std::string(kServerUnit)}); }

  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

base::Status runSystemctl(const std::vector<std::string>& args) {
  return install::runSystemctl(install::serverUnitHost{}, args);
}

namespace {

std::string unitQuery(std::string_view verb, std::string_view unit) {
  auto run = base::RunProcess(base::Context::Background(),
                              {.path = "systemctl", .args = {std::string(verb), std::string(unit)}});
  // The exit status is left unchecked on purpose: systemctl exits non-zero for states such as
  // "inactive" while still printing them.
  if (!run) return "unknown";
  const std::string_view state = base::TrimSpace(run->output);
  return state.empty() ? std::string("unknown") : std::string(state);
}

}  // namespace

std::string serviceState(std::string_view unit) { return unitQuery("is-active", unit); }

std::string serviceEnabledState(std::string_view unit) { return unitQuery("is-enabled", unit); }

std::unique_ptr<serverHost> systemServerHost() { return std::make_unique<systemHost>(); }

}  // namespace trelm::serverhost
