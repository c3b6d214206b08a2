/*
 * Answers a doctor request in one pass: once wiring and method are accepted, it takes the
 * Guardian's status, gathers facts under the doctor budget, has them judged and returns the report
 * as JSON. The two log lines around that work carry the peer's uid, and refused requests leave
 * neither.
 */
#include "guardian/doctor/doctor_route.h"

#include "base/duration.h"
#include "base/log.h"
#include "guardian/api/peer.h"
#include "guardian/api/replies.h"
#include "guardian/doctor/collect.h"

namespace trelm::guardian {

base::http::Response ServeDoctor(const DoctorRouteOptions& options, const base::Context& ctx,
                                 const base::http::Request& request) {
  if (!options.facts || !options.judge || options.config_path.empty()) {
    return ErrorReply(501, "doctor unavailable: not wired");
  }
  if (request.method != "GET") return MethodNotAllowed();
  const std::uint32_t uid = PeerUID(request).value_or(0);
  base::Log("guardian_doctor_requested uid={}", uid);
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  const base::TimePoint start = clock.Now();
  // Gives the facts function a deadline even if it sets none itself.
  auto [budget, cancel] = base::WithTimeout(ctx, kDoctorBudget);
  // Without a status function the facts are gathered from an empty status.
  const guardianapi::Status status = options.status ? options.status() : guardianapi::Status{};
  const doctor::Report report = options.judge(options.facts(budget, options.config_path, status));
  base::Log("guardian_doctor_result uid={} ok={} checks={} elapsed={}", uid, report.OK, report.Checks.size(),
            base::FormatDuration(base::Round(clock.Since(start), std::chrono::milliseconds(1))));
  base::http::Response response = GuardianJSON(200, doctor::ToJson(report));
  cancel();
  return response;
}

}  // namespace trelm::guardian
