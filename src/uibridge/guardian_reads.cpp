// The "guardian." methods that read: fixed routes, and the three that carry a query.
#include <chrono>
#include <string>

#include "uibridge/bridge_error.h"
#include "uibridge/builders.h"
#include "uibridge/validators.h"

namespace trelm::uibridge {

namespace {

// A default goes through the same range check as a given value, so it has to stay within 1 and
// kMaxLogLines.
constexpr std::int64_t kDefaultLogLines = 200;
constexpr std::int64_t kMaxLogLines = 2000;
// The doctor runs its checks before it answers, longer than a plain read takes.
constexpr base::Duration kDoctorTimeout = std::chrono::seconds(20);

}  // namespace

// These five read no parameters, so whatever a page sends along is ignored.
base::Result<GuardianCall> guardianRules(Params&) { return get("/v1/rules"); }
base::Result<GuardianCall> guardianStatus(Params&) { return get("/v1/status"); }
base::Result<GuardianCall> guardianServers(Params&) { return get("/v1/servers"); }
base::Result<GuardianCall> guardianAppSockets(Params&) { return get("/v1/apps/sockets"); }
base::Result<GuardianCall> guardianDoctor(Params&) { return get("/v1/doctor", kDoctorTimeout); }

base::Result<GuardianCall> guardianExplain(Params& p) {
  const std::string target = p.str("target");
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  // Escaping keeps the target a single query value: x?lines=1&y is sent as x%3Flines%3D1%26y.
  return get("/v1/explain?target=" + explainQueryValue(target));
}

base::Result<GuardianCall> guardianApps(Params& p) {
  const auto window = p.optStrGiven("window");
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  // A null window also ends here, but an empty text is a given value and fails the check below.
  if (!window) return get("/v1/apps");
  if (*window != "long") return base::Fail(BadParams("window"));
  return get("/v1/apps?window=long");
}

base::Result<GuardianCall> guardianLogs(Params& p) {
  const std::int64_t lines = p.optInt("lines", kDefaultLogLines);
  if (auto ok = p.err(); !ok) return base::Fail(ok.error());
  // Both ends are allowed: 1 and 2000 pass, 0 and 2001 are refused. A wrong type such as 12.5 has
  // already been refused above.
  if (lines < 1 || lines > kMaxLogLines) return base::Fail(BadParams("lines"));
  return get("/v1/logs?lines=" + std::to_string(lines));
}

}  // namespace trelm::uibridge
