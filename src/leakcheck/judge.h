// The leak check's judgement: one browser report and the machine's own facts turned
// into the report's findings. Pure: it contacts nothing and keeps no state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "leakcheck/records.h"
#include "leakcheck/report.h"
#include "leakcheck/tunnels.h"

namespace trelm::leakcheck {

// The ten checks in their fixed order, one reach finding per AI target, the nine
// overall evidence lines, counted.
Report Judge(base::ZonedTime now, const BrowserReport& browser, const LocalFacts& local);

// Classifies one probe's answer: a request error, a region refusal, a bot
// challenge, the service's own JSON error or a success status. Only the first
// 4096 bytes of the body are looked at.
ReachState JudgeReach(int status, std::string_view body, bool dial_failed);

namespace detail {

Finding BrowserNeverArrived(Finding f);
std::string DescribeOwner(TunnelOwner owner, const LocalFacts& local);
std::vector<std::string> TenantSuspicion(const LocalFacts& local);
std::vector<TunnelClaim> CompetingTunnels(const LocalFacts& local);
// A foreign answer collapsed to single blanks, quoted, cut after 120 bytes.
std::string Abbreviate(std::string_view s);
std::vector<std::string> CollectEvidence(const BrowserReport& browser, const LocalFacts& local);

Finding JudgeCarrier(const LocalFacts& local);
Finding JudgeWebRTC(const BrowserReport& browser, const LocalFacts& local);
Finding JudgeIPv6(const BrowserReport& browser, const LocalFacts& local);
Finding JudgeDNS(const LocalFacts& local);
Finding JudgeRouteEscape(const LocalFacts& local);
Finding JudgeLocalAddresses(const BrowserReport& browser);
Finding JudgeTimezone(const BrowserReport& browser, const LocalFacts& local);
Finding JudgeLanguage(const BrowserReport& browser, const LocalFacts& local);
Finding JudgeFingerprint(const BrowserReport& browser);
Finding JudgeSurface(const BrowserReport& browser);
std::vector<Finding> JudgeReachTargets(const LocalFacts& local);

std::string PrimaryLanguage(const std::vector<std::string>& tags);
// The items joined by ", ", sized once: a list from the browser can be a megabyte.
std::string JoinComma(const std::vector<std::string>& items);
std::string JoinComma(std::span<const std::string_view> items);

}  // namespace detail

}  // namespace trelm::leakcheck
