// The result model of a leak check: one Finding per check, classified by section,
// verdict and reach state, gathered into a Report with the counts the user
// interfaces show, and the Outline the page draws before any result exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "leakcheck/records.h"

namespace trelm::leakcheck {

enum class Verdict : uint8_t { NotChecked = 0, OK = 1, Bad = 2, Info = 3 };
enum class Section : uint8_t { SectionPath = 0, SectionIdentity = 1, SectionSurface = 2, SectionReach = 3 };
enum class ReachState : uint8_t {
  ReachUndetermined = 0,
  ReachReachable = 1,
  ReachRefused = 2,
  ReachUnreachable = 3,
  ReachChallenged = 4,
};

// A value outside the table takes the text of value 0.
std::string_view String(Verdict v);
std::string_view String(Section s);
std::string_view String(ReachState r);
std::string MarshalJSON(Verdict v);
std::string MarshalJSON(Section s);
std::string MarshalJSON(ReachState r);

// One sentence of a summary: an English format text with "%s" placeholders and one
// argument per placeholder, kept so the summary can be rendered in another language.
struct Sentence {
  std::string key;
  std::vector<std::string> args;
  bool operator==(const Sentence&) const = default;
};

struct Finding {
  std::string ID;
  std::string Title;
  leakcheck::Section Section = Section::SectionPath;
  leakcheck::Verdict Verdict = Verdict::NotChecked;
  std::string Summary;
  ReachState Reach = ReachState::ReachUndetermined;
  std::vector<std::string> Evidence;
  // Not written: a finding read back from JSON has none.
  std::vector<Sentence> sentences;
  bool operator==(const Finding&) const = default;
};

struct ReachSummary {
  int Reachable = 0;
  int Refused = 0;
  int Undetermined = 0;
  int Unreachable = 0;
  int Challenged = 0;
  bool operator==(const ReachSummary&) const = default;
};

struct Report {
  base::ZonedTime GeneratedAt;
  EndpointDisclosure Endpoints;
  std::vector<Finding> Findings;
  std::vector<std::string> Evidence;
  int AnomalyCount = 0;
  int IdentityCount = 0;
  ReachSummary Reach;
  bool operator==(const Report&) const = default;
};

// A row of the page skeleton; Inputs names the browser probes that feed it.
struct CheckOutline {
  std::string ID;
  std::string Title;
  leakcheck::Section Section = Section::SectionPath;
  std::vector<std::string> Inputs;
};

// The report of the findings in the order given, counted: reach findings by their
// reach state only, others only when Bad (identity apart from path and surface).
Report NewReport(base::ZonedTime now, EndpointDisclosure endpoints, std::vector<Finding> findings,
                 std::vector<std::string> evidence);

// The ten fixed checks, then one row per reach target.
std::vector<CheckOutline> Outline();

// A finding template: id, title and section, verdict NotChecked.
Finding Template(std::string_view id);

std::string ReportJSON(const Report& report);
std::string OutlineJSON(const std::vector<CheckOutline>& outline);

}  // namespace trelm::leakcheck
