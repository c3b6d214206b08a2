// The user's rule review beside `trelm explain`: the configuration the running Core uses,
// reviewed as the doctor reviews it, or the Guardian's review when this user cannot read it.
#include "base/strings.h"
#include "cli/checks/doctor_facts.h"
#include "cli/diagnose/explain_command.h"
#include "cli/guardian/status_report.h"
#include "config/config.h"
#include "coreapi/client.h"
#include "doctorfacts/bounded.h"
#include "embedded/embedded.h"
#include "guardianapi/client.h"
#include "rulereviewsrc/assemble.h"

namespace trelm::cli {
namespace {

std::optional<rulereview::Report> guardianReview(const base::Context& ctx, const std::string& core_config) {
  const doctorFactDeps deps = liveDoctorFactDeps({}, {}, std::string(guardianapi::kGuardianSocketPath));
  auto answer = deps.guardian_rules(ctx);
  if (!answer || !answer->review || answer->config_path != core_config) return std::nullopt;
  return answer->review;
}

}  // namespace

std::optional<rulereview::Report> explainRuleReview(const base::Context& ctx) {
  auto runtime = coreapi::FetchRuntimeStateContext(ctx, std::string(coreapi::kCoreSocketPath));
  if (!runtime) return std::nullopt;
  const std::string path(base::TrimSpace(runtime->ConfigPath));
  if (path.empty()) return std::nullopt;
  auto bytes = config::ReadFile(path);
  if (!bytes) {
    if (doctorfacts::PermissionRefused(bytes.error())) return guardianReview(ctx, path);
    return std::nullopt;
  }
  auto parsed = config::Parse(*bytes, path);
  if (!parsed) return std::nullopt;
  const std::string status_socket = statusSocketPath();
  return rulereview::Review(rulereviewsrc::Assemble(*parsed, embedded::ChinaDomainList(), [&] {
    return coreapi::FetchStatusReportContext(ctx, status_socket);
  }));
}

}  // namespace trelm::cli
