// The rules, settings, logs, explain and doctor routes: the local API hands each its part of the
// daemon's options; the routes themselves live with their services.
#include "coreapi/client.h"
#include "guardian/api/local_api.h"
#include "guardian/api/status_composition.h"
#include "guardian/contract/settings_controller.h"
#include "guardian/doctor/doctor_route.h"
#include "guardian/logs/logs_route.h"
#include "guardian/rules/rule_origins.h"
#include "guardian/rules/rules_route.h"
#include "guardian/settings/settings_route.h"
#include "report/machine_secrets.h"

namespace trelm::guardian {
namespace http = base::http;

namespace {

// Rules and explain both resolve the Core's socket here, so an AppsSockPath override moves them
// together; when it is empty the built-in path applies.
std::string CoreSocketOf(const LocalAPIOptions& options) {
  return options.AppsSockPath.empty() ? std::string(coreapi::kCoreSocketPath) : options.AppsSockPath;
}

}  // namespace

// client_gone refers to ctx, so ServeRules may use it only while this call runs; core_status
// instead owns a copy of the socket path.
http::Response LocalAPI::ServeRulesRoute(const base::Context& ctx, const http::Request& r) {
  return ServeRules({.config_path = options_.ConfigPath,
                     .origins_path = options_.RuleOriginsPath.empty() ? std::string(kRuleOriginsPath)
                                                                      : options_.RuleOriginsPath,
                     .reload = options_.ReloadRules,
                     .fleet_issue_soon = options_.FleetIssueSoon,
                     .core_status = [socket = CoreSocketOf(options_)] { return coreapi::FetchStatusReport(socket); },
                     .edit_lock = options_.ConfigEdits,
                     .client_gone = [&ctx] { return ctx.Done(); }},
                    r);
}

// The cast is null for a controller without SettingsController, and ServeSettings is given that
// null. The edit lock is the one the rules route gets, since both edit the file at ConfigPath.
http::Response LocalAPI::ServeSettingsRoute(const base::Context& ctx, const http::Request& r) {
  return ServeSettings({.config_path = options_.ConfigPath,
                        .settings_path = options_.SettingsPath,
                        .controller = dynamic_cast<SettingsController*>(controller_.get()),
                        .edit_lock = options_.ConfigEdits},
                       ctx, r);
}

// The redaction is built anew from the configuration for each request, so an edited configuration
// counts from the next request on.
http::Response LocalAPI::ServeLogsRoute(const base::Context&, const http::Request& r) {
  return ServeLogs(options_.LogSources, report::MachineRedaction(options_.ConfigPath), r);
}

http::Response LocalAPI::ServeExplainRoute(const base::Context&, const http::Request& r) {
  return ServeExplain(CoreSocketOf(options_), r);
}

// The status is composed when the doctor calls the lambda, directly from the controller and not
// through the publisher. The lambda and the clock pointer both rely on this LocalAPI outliving the
// call.
http::Response LocalAPI::ServeDoctorRoute(const base::Context& ctx, const http::Request& r) {
  return ServeDoctor({.facts = options_.DoctorFacts,
                      .judge = options_.DoctorJudge,
                      .config_path = options_.ConfigPath,
                      .status = [this] { return ObservableStatus(*controller_, options_, actor_); },
                      .clock = &clock_},
                     ctx, r);
}

}  // namespace trelm::guardian
