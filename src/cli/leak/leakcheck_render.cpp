// The leak check's terminal report: findings by section, each heading once, the counts and
// the AI-services line.
#include <fmt/format.h>

#include <algorithm>

#include "cli/leak/leakcheck_command.h"
#include "cli/shared/terminal_text.h"

namespace trelm::cli {
namespace {

std::vector<std::string> sectionHeading(leakcheck::Section s) {
  using enum leakcheck::Section;
  // The traffic-path heading is the default, so a section without a case of its own lands there.
  // The empty last string puts a blank line under the heading.
  switch (s) {
    case SectionIdentity:
      return {"CAN YOU BE SINGLED OUT", "  Mostly not trelm's to fix — browser and system traits that can identify",
              "  you even when nothing leaks.", ""};
    case SectionSurface:
      return {"WHAT SITES CAN READ", "  Neither good nor bad, and nothing here is a verdict. Listed so you can",
              "  see what every site gets without asking.", ""};
    case SectionReach:
      return {"CAN THIS PATH REACH THE AI SERVICES",
              "  Not a security question. trelm contacted each of these from this machine to",
              "  see whether this path gets through — \"could not reach\" is not a leak.", ""};
    default:
      return {"WHERE YOUR TRAFFIC GOES", "  What trelm, or whichever tunnel is carrying this machine, is answerable for.",
              ""};
  }
}

std::string contactedLine(const leakcheck::EndpointDisclosure& e) {
  // A disclosure equal to a default-constructed one means that the browser half reported nothing;
  // a single filled field is enough to print the list instead.
  if (e == leakcheck::EndpointDisclosure{}) {
    return "Contacted by the browser half: nothing — the page's check never ran.";
  }
  return "Contacted by the browser half: " + terminalSafe(e.EchoV4) + " , " + terminalSafe(e.EchoV6) + " , " +
         terminalSafe(e.STUN) + " , " + terminalSafe(e.Trace);
}

}  // namespace

// Builds the report as separate lines without printing them; an empty string is a blank line.
// Texts from findings, evidence and endpoints pass through terminalSafe first.
std::vector<std::string> renderLeakCheckReport(const leakcheck::Report& r) {
  std::vector<std::string> lines{"", contactedLine(r.Endpoints), ""};
  std::vector<leakcheck::Section> shown;
  int notChecked = 0;
  for (const auto& f : r.Findings) {
    // Findings keep the order they come in, and a heading appears at the first one of its section,
    // so they need to arrive grouped. Identity, Identity, Surface gives two headings.
    if (std::find(shown.begin(), shown.end(), f.Section) == shown.end()) {
      shown.push_back(f.Section);
      for (auto& line : sectionHeading(f.Section)) lines.push_back(std::move(line));
    }
    // Reach findings are left out because the AI services have their own line of counts. One
    // unchecked identity finding and two unchecked reach findings give "1 not checked".
    if (f.Section != leakcheck::Section::SectionReach && f.Verdict == leakcheck::Verdict::NotChecked) ++notChecked;
    lines.push_back(fmt::format("[{}] {}", leakcheck::String(f.Verdict), terminalSafe(f.Title)));
    lines.push_back("    " + terminalSafe(f.Summary));
    for (const auto& e : f.Evidence) lines.push_back("      · " + terminalSafe(e));
    lines.emplace_back();
  }
  if (!r.Evidence.empty()) {
    lines.emplace_back("Observed:");
    for (const auto& e : r.Evidence) lines.push_back("  · " + terminalSafe(e));
    lines.emplace_back();
  }
  // The first two counts come from the report as they are; only notChecked is counted here.
  lines.push_back(fmt::format("{} leak(s) in the traffic path, {} identifying trait(s), {} not checked.",
                              r.AnomalyCount, r.IdentityCount, notChecked));
  lines.push_back(fmt::format("AI services: {} reachable, {} refused, {} unreachable, {} challenged, {} undetermined.",
                              r.Reach.Reachable, r.Reach.Refused, r.Reach.Unreachable, r.Reach.Challenged,
                              r.Reach.Undetermined));
  lines.emplace_back("Nothing was stored: trelm keeps no history of this check.");
  return lines;
}

}  // namespace trelm::cli
