/*
 * Builds the reporter's options from the configuration, and supplies the two values that come from
 * the machine, the installation id and the OS version. The id is read from its file or created
 * there, so it stays the same across starts. Failures here give a fallback value instead of an
 * error.
 */
#include "guardian/report/reporter_options.h"

#include <sys/random.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/system_command.h"
#include "report/machine_secrets.h"

namespace trelm::guardian {

ReporterOptions reporterOptionsFor(const config::Config& cfg, std::string_view version) {
  ReporterOptions options;
  options.Enabled = cfg.ReportsEnabled();
  options.Endpoint = cfg.reports_endpoint.empty() ? std::string(kDefaultReportsEndpoint) : cfg.reports_endpoint;
  options.Dir = std::string(kReportsDir);
  options.Version = std::string(version);
  options.OS = "darwin";
  options.Arch = "amd64";
  options.OSVersion = osVersionString(base::Context::Background());
  // Derived from this configuration, so options built from an older one redact by the older
  // values.
  options.Secrets = report::RedactionFor(cfg);
  return options;
}

std::string loadOrCreateInstallID(const std::string& path) {
  if (auto text = base::ReadFileLimited(path, 4096)) {
    std::string_view id = base::TrimSpace(*text);
    // Only the length is checked; a text of another length is replaced by a new id.
    if (id.size() == 32) return std::string(id);
  }
  std::array<char, 16> bytes{};
  // Without randomness every installation would look alike: say so with zeros, write nothing.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::string(32, '0');
  // 16 random bytes become 32 hex digits, the length accepted above.
  std::string id = base::HexEncode(std::string_view(bytes.data(), bytes.size()));
  (void)base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755);
  (void)base::WriteFileAtomic(path, fmt::format("{}\n", id), {.mode = 0644});
  return id;
}

std::string osVersionString(const base::Context& ctx) {
  auto ran = platform::RunSystemCommand(ctx, "/usr/bin/sw_vers", {"-productVersion"},
                                        platform::CommandStreams::kStdoutOnly);
  // An empty version stands for a command that could not run or failed.
  if (!ran || !ran->Success()) return {};
  return std::string(base::TrimSpace(ran->output));
}

}  // namespace trelm::guardian
