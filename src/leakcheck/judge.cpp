// The judgement order: the ten checks, then one reach finding per AI target, then the
// overall evidence, counted into the report.
#include "leakcheck/judge.h"

namespace trelm::leakcheck {

Report Judge(base::ZonedTime now, const BrowserReport& browser, const LocalFacts& local) {
  using namespace detail;
  // Moved in one by one: an initializer list would copy findings that can hold a
  // megabyte of the browser's candidates.
  std::vector<Finding> findings;
  findings.reserve(10 + ReachTargets().size());
  findings.push_back(JudgeCarrier(local));
  findings.push_back(JudgeWebRTC(browser, local));
  findings.push_back(JudgeIPv6(browser, local));
  findings.push_back(JudgeDNS(local));
  findings.push_back(JudgeRouteEscape(local));
  findings.push_back(JudgeLocalAddresses(browser));
  findings.push_back(JudgeTimezone(browser, local));
  findings.push_back(JudgeLanguage(browser, local));
  findings.push_back(JudgeFingerprint(browser));
  findings.push_back(JudgeSurface(browser));
  for (auto& f : JudgeReachTargets(local)) findings.push_back(std::move(f));
  // A browser half that never arrived contacted nothing: the report then discloses nothing.
  EndpointDisclosure contacted = browser.Silent() ? EndpointDisclosure{} : Endpoints();
  return NewReport(now, std::move(contacted), std::move(findings), CollectEvidence(browser, local));
}

}  // namespace trelm::leakcheck
