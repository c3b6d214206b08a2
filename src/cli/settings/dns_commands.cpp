/*
 * Reports the macOS DNS takeover state and restores saved servers when the Guardian is not
 * running. dnsOff first probes the Guardian's socket and refuses if it answers, because two
 * writers of the system DNS would conflict. Otherwise it runs the restore under the same deadline
 * and prints the resulting status.
 */
#include "cli/settings/dns_commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <ostream>

#include "base/strings.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kGuardianProbeLimit = 3s;
// Covers the probe and the restore together: a probe that uses its full 3s leaves about 27s.
constexpr base::Duration kRestoreDeadline = 30s;

}  // namespace

bool dnsStateHidden(const install::DNSStatus& status) {
  // A saved state was evidently seen, and without a path there is no folder to test.
  if (status.StateSaved || status.StatePath.empty()) return false;
  const std::string folder = std::filesystem::path(status.StatePath).parent_path().string();
  // errno is read only after access() has failed, when it is meaningful. EACCES means hidden;
  // ENOENT means the folder is absent, so "false" is a true answer.
  return ::access(folder.c_str(), X_OK) != 0 && errno == EACCES;
}

std::string printDNSStatus(const install::DNSStatus& status, bool state_hidden) {
  std::string out = fmt::format("dns supported: {}\n", status.Supported);
  if (!status.Detail.empty()) out += fmt::format("detail: {}\n", status.Detail);
  if (!status.Service.empty()) out += fmt::format("service: {}\n", status.Service);
  if (!status.Servers.empty()) {
    out += fmt::format("servers: {}\n", base::JoinStrings(status.Servers, ", "));
  }
  out += fmt::format("enabled: {}\n", status.Enabled);
  out += state_hidden ? "saved original: unknown (only root may look; sudo trelm dns status)\n"
                      : fmt::format("saved original: {}\n", status.StateSaved);
  return out;
}

bool guardianAnswersForDNS(const base::Context& ctx, const std::string& socket) {
  const guardianapi::Client client(socket, kGuardianProbeLimit);
  auto [bounded, cancel] = base::WithTimeout(ctx, kGuardianProbeLimit);
  auto status = client.GetStatus(bounded);
  cancel();
  // Any reply or error other than UnavailableError counts as running, so doubt leads to refusal
  // rather than to a DNS change.
  return status || base::As<guardianapi::UnavailableError>(status.error()) == nullptr;
}

base::Status dnsOff(const base::Context& ctx, const std::string& socket,
                    install::DNSCommandRunner& runner, const std::string& state_path,
                    std::string_view service, std::ostream& out) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kRestoreDeadline);
  if (guardianAnswersForDNS(bounded, socket)) {
    cancel();
    return base::Fail(base::Error(
        "trelm is running and manages system DNS itself, so nothing was changed. To hand DNS "
        "back, turn protection off with trelm down (it restores DNS); this command is only for "
        "cleaning up after trelm is no longer running"));
  }
  // Uses `bounded`, not `ctx`, so the time spent probing is deducted; cancel() must therefore wait
  // until this returns.
  install::DNSOutcome outcome =
      install::disableDNSDarwinContextWithRunner(bounded, runner, state_path, service);
  cancel();
  if (!outcome.result) return base::Fail(outcome.result.error());
  out << printDNSStatus(outcome.status) << "✅ macOS system DNS is confirmed restored.\n";
  return base::Ok();
}

}  // namespace trelm::cli
