/*
 * Turns the findings of a leak check into a counted report and supplies the texts, outline rows
 * and templates around it. One table of fixed checks feeds both the outline and the templates, so
 * a check has the same id, title and section in both. The counters are filled once, when the
 * report is built, and do not follow later changes to its findings. The enum texts come from
 * tables indexed by the enum's number, and the JSON form is the same text in quotes.
 */
#include "leakcheck/report.h"

#include <array>

namespace trelm::leakcheck {

namespace {

// N comes from the table itself, so the bound follows when a text is added.
template <size_t N>
std::string_view TextOf(const std::array<std::string_view, N>& texts, uint8_t value) {
  return value < N ? texts[value] : texts[0];
}

// A text's position must equal its enumerator's number: ReachRefused is 2 and picks "refused". The
// texts are also the JSON values, and ReachStateFromText compares against them, so rewording one
// changes what is written and what is recognized.
constexpr std::array<std::string_view, 4> kVerdictTexts{"not checked", "ok", "bad", "info"};
constexpr std::array<std::string_view, 4> kSectionTexts{"path", "identity", "surface", "reach"};
constexpr std::array<std::string_view, 5> kReachTexts{"undetermined", "reachable", "refused", "unreachable",
                                                      "challenged"};

// Does no escaping, which is enough for the table texts it is given: none holds a quote or a
// backslash.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct FixedCheck {
  std::string_view id;
  std::string_view title;
  Section section;
  std::vector<std::string> inputs;
};

const std::vector<FixedCheck>& FixedChecks() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Outline keeps this order.
  static const std::vector<FixedCheck> checks{
      {"traffic_carrier", "Who carries your traffic", Section::SectionPath, {}},
      {"webrtc_srflx", "WebRTC vs HTTP exit", Section::SectionPath, {"srflx", "exit_v4"}},
      {"ipv6_leak", "IPv6 exposure", Section::SectionPath, {"exit_v6"}},
      {"dns_path", "DNS path", Section::SectionPath, {}},
      {"route_escape", "Routes around the tunnel", Section::SectionPath, {}},
      {"local_addresses", "Local network addresses", Section::SectionIdentity, {"srflx"}},
      {"timezone_vs_exit", "Clock vs exit location", Section::SectionIdentity, {"trace"}},
      {"language_vs_exit", "Language vs exit location", Section::SectionIdentity, {"trace"}},
      {"fingerprint_defence", "Fingerprint defences", Section::SectionIdentity, {"surface"}},
      {"browser_surface", "What sites can read", Section::SectionSurface, {"surface"}},
  };
  return checks;
}

void Count(const Finding& f, Report& report) {
  // The section is tested first, so the verdict of a reach finding plays no part: a Bad one that
  // was refused raises Refused and leaves AnomalyCount alone.
  if (f.Section == Section::SectionReach) {
    switch (f.Reach) {
      case ReachState::ReachReachable:
        ++report.Reach.Reachable;
        break;
      case ReachState::ReachRefused:
        ++report.Reach.Refused;
        break;
      case ReachState::ReachUnreachable:
        ++report.Reach.Unreachable;
        break;
      case ReachState::ReachChallenged:
        ++report.Reach.Challenged;
        break;
      // Takes ReachUndetermined and also a number outside the enum, so each reach finding lands in
      // exactly one counter.
      default:
        ++report.Reach.Undetermined;
        break;
    }
    return;
  }
  if (f.Verdict != Verdict::Bad) return;
  if (f.Section == Section::SectionIdentity) {
    ++report.IdentityCount;
  } else {
    ++report.AnomalyCount;
  }
}

}  // namespace

std::string_view String(Verdict v) { return TextOf(kVerdictTexts, static_cast<uint8_t>(v)); }
std::string_view String(Section s) { return TextOf(kSectionTexts, static_cast<uint8_t>(s)); }
std::string_view String(ReachState r) { return TextOf(kReachTexts, static_cast<uint8_t>(r)); }
std::string MarshalJSON(Verdict v) { return Quoted(String(v)); }
std::string MarshalJSON(Section s) { return Quoted(String(s)); }
std::string MarshalJSON(ReachState r) { return Quoted(String(r)); }

Report NewReport(base::ZonedTime now, EndpointDisclosure endpoints, std::vector<Finding> findings,
                 std::vector<std::string> evidence) {
  Report report{.GeneratedAt = now,
                .Endpoints = std::move(endpoints),
                .Findings = std::move(findings),
                .Evidence = std::move(evidence)};
  // Must walk report.Findings, since the parameter has been moved from by now. A Bad path finding,
  // a Bad and an Info identity finding and a refused reach finding give AnomalyCount 1,
  // IdentityCount 1 and Reach.Refused 1.
  for (const auto& f : report.Findings) Count(f, report);
  return report;
}

std::vector<CheckOutline> Outline() {
  std::vector<CheckOutline> rows;
  for (const auto& check : FixedChecks()) {
    rows.push_back({std::string(check.id), std::string(check.title), check.section, check.inputs});
  }
  for (const auto& target : ReachTargets()) {
    rows.push_back({"reach_" + target.ID, target.Title, Section::SectionReach, {}});
  }
  return rows;
}

Finding Template(std::string_view id) {
  for (const auto& check : FixedChecks()) {
    if (check.id == id)
      return Finding{.ID = std::string(id), .Title = std::string(check.title), .Section = check.section};
  }
  // Reach rows are not in the fixed table, so an id such as "reach_x" ends here with an empty
  // title and the default SectionPath. The caller has to set the section, or Count treats the
  // finding as a path one.
  return Finding{.ID = std::string(id)};
}

}  // namespace trelm::leakcheck
