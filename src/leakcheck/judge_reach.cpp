// Whether the four AI services answer over the current path, and whether a
// failure lies with the exit or with the user's own network.
#include <array>
#include <optional>

#include "leakcheck/judge.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck {

namespace {

// Only this much of a body is searched, and a marker has to lie wholly inside it to count.
constexpr size_t kHeadBytes = 4096;
constexpr std::array<std::string_view, 3> kRegionRefusalMarkers{"not available in your region", "unsupported_country",
                                                                "country_not_supported"};
// The challenge page loads its script from the challenge platform's own host.
constexpr std::array<std::string_view, 2> kChallengeMarkers{"challenges.cloudflare.com", "Just a moment"};

template <size_t N>
bool ContainsAny(std::string_view head, const std::array<std::string_view, N>& markers) {
  for (auto marker : markers) {
    if (head.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A textual test, not a parse: the first non-blank character must be { and a quoted error or type
// must occur somewhere in the head, at whatever depth. An array is turned down by its opening
// bracket.
bool LooksLikeServiceJSON(std::string_view head) {
  size_t first = 0;
  while (first < head.size() && IsBlank(head[first])) ++first;
  // The size test comes first because head[first] would be out of range for an empty or blank
  // head.
  if (first == head.size() || head[first] != '{') return false;
  return head.find("\"error\"") != std::string_view::npos || head.find("\"type\"") != std::string_view::npos;
}

bool IsAllSpace(std::string_view text) {
  for (char c : text) {
    if (!(IsBlank(c) || c == '\v' || c == '\f')) return false;
  }
  return true;
}

// With api.openai.com/v1 left after the scheme is dropped, the first slash is at 14 and the host
// is what precedes it. If no delimiter follows, the search gives npos and substr keeps the whole
// rest. A port stays in.
std::string ReachHost(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// Takes the first match when probes repeat and compares both strings exactly. The result is a
// copy, or nothing when this path was not probed.
std::optional<ReachProbe> FindReachProbe(const std::vector<ReachProbe>& probes, std::string_view id,
                                         std::string_view path) {
  for (const auto& p : probes) {
    if (p.TargetID == id && p.Path == path) return p;
  }
  return std::nullopt;
}

std::string DescribeReachProbe(const ReachProbe& p) {
  std::string text(String(p.State));
  if (!p.Detail.empty()) text += " (" + p.Detail + ")";
  return text;
}

bool Known(ReachState s) {
  return s == ReachState::ReachReachable || s == ReachState::ReachRefused || s == ReachState::ReachUnreachable;
}

// Both states must be known outcomes; a challenge or an undetermined answer gives an empty string,
// meaning there is nothing to add. Refused and unreachable count alike as not reachable, so
// refused here and unreachable directly gives the last sentence.
std::string_view ReachComparison(ReachState current, ReachState bypass) {
  if (!Known(current) || !Known(bypass)) return "";
  const bool c = current == ReachState::ReachReachable;
  const bool b = bypass == ReachState::ReachReachable;
  if (c && b) return "It is reachable directly too.";
  if (c) return "It is reachable through your current path but not directly — the tunnel is what gets you there.";
  if (b) {
    return "trelm can reach it directly, without the tunnel — so what fails is this path (most likely your tunnel's "
           "exit), not your own network.";
  }
  return "trelm could not reach it directly either.";
}

void SayByState(Finding& f, ReachState state, const std::string& host) {
  switch (state) {
    case ReachState::ReachReachable:
      f.Verdict = Verdict::OK;
      detail::Say(f, "trelm can reach %s.", {host});
      break;
    case ReachState::ReachRefused:
      f.Verdict = Verdict::Bad;
      detail::Say(f, "%s has refused connections from the region this exit is in.", {host});
      break;
    case ReachState::ReachUnreachable:
      f.Verdict = Verdict::Bad;
      detail::Say(f, "This path could not reach %s.", {host});
      break;
    // This case and the default leave f.Verdict as the caller's Finding has it, NotChecked, since
    // neither answer shows that the exit works or fails.
    case ReachState::ReachChallenged:
      detail::Say(f,
                  "This looks like Cloudflare's bot-verification challenge, not a problem with your exit — a browser "
                  "can get through this even though the command line cannot.");
      break;
    default:
      detail::Say(f,
                  "trelm could not determine whether %s is reachable — this path returned something that wasn't "
                  "recognized as either reachable or blocked.",
                  {host});
  }
}

Finding JudgeReachTarget(const ReachTarget& target, const std::vector<ReachProbe>& probes) {
  Finding f{.ID = "reach_" + target.ID, .Title = target.Title, .Section = Section::SectionReach};
  const std::string host = ReachHost(target.URL);
  // Tests whether a value is present, not what it is: a known false is still reported as evidence.
  if (target.OnChinaDirectList) {
    f.Evidence.push_back(host + " on built-in china direct list: " + (*target.OnChinaDirectList ? "true" : "false"));
  }
  const auto current = FindReachProbe(probes, target.ID, "current");
  const auto bypass = FindReachProbe(probes, target.ID, "bypass");
  if (bypass) f.Evidence.push_back("bypass path: " + DescribeReachProbe(*bypass));
  // A bypass result alone says nothing about the path in use, so its evidence is kept but no state
  // or comparison is set.
  if (!current) {
    detail::Say(f, "Reachability to %s was not checked in this run.", {host});
    return f;
  }
  f.Reach = current->State;
  f.Evidence.push_back("current path: " + DescribeReachProbe(*current));
  SayByState(f, current->State, host);
  if (bypass) {
    if (auto extra = ReachComparison(current->State, bypass->State); !extra.empty()) {
      detail::Also(f, std::string(extra));
    }
  }
  return f;
}

}  // namespace

// The order of the tests decides. A failed dial overrides status and body. Refusal markers come
// before challenge markers, and both before the status, so a 200 page naming unsupported_country
// is Refused. A service's own JSON error shows it was reached even with a 401. A blank 404 counts
// as reached, while one with plain HTML, an empty 302 or status 0 falls through to Undetermined.
ReachState JudgeReach(int status, std::string_view body, bool dial_failed) {
  if (dial_failed) return ReachState::ReachUnreachable;
  const std::string_view head = body.substr(0, kHeadBytes);
  if (ContainsAny(head, kRegionRefusalMarkers)) return ReachState::ReachRefused;
  if (ContainsAny(head, kChallengeMarkers)) return ReachState::ReachChallenged;
  if (LooksLikeServiceJSON(head)) return ReachState::ReachReachable;
  if (status >= 200 && status <= 299) return ReachState::ReachReachable;
  if (status == 404 && IsAllSpace(head)) return ReachState::ReachReachable;
  return ReachState::ReachUndetermined;
}

namespace detail {

// Targets without probes still get a finding, and the order is that of ReachTargets().
std::vector<Finding> JudgeReachTargets(const LocalFacts& local) {
  std::vector<Finding> findings;
  for (const auto& target : ReachTargets()) findings.push_back(JudgeReachTarget(target, local.ReachProbes));
  return findings;
}

}  // namespace detail

}  // namespace trelm::leakcheck
