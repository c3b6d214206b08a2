/*
 * Counts the findings by verdict and builds the closing from sentence templates, which are
 * rendered to English text as the last step.
 */
#include "leakcheck/deep.h"

namespace trelm::leakcheck {

DeepClosing CloseDeep(const std::vector<DeepFinding>& findings, TunnelOwner carrier) {
  int ok = 0;
  int bad = 0;
  int other = 0;
  for (const auto& f : findings) {
    if (f.Verdict == Verdict::OK) {
      ++ok;
    } else if (f.Verdict == Verdict::Bad) {
      ++bad;
    } else {
      // Takes each verdict other than OK and Bad, so the three counts add up to the number of
      // findings.
      ++other;
    }
  }
  DeepClosing c;
  c.summary = {{"%s passed, %s found a problem, %s could not be checked.",
                {std::to_string(ok), std::to_string(bad), std::to_string(other)}}};
  // An unknown carrier gets the recommendation too; its wording depends on whether a problem was
  // found.
  if (carrier != TunnelOwner::OwnerTRELM) {
    c.recommend = {{bad > 0 ? "trelm is built so this does not happen: when the tunnel drops, traffic is blocked, "
                              "never sent unprotected — including while you change networks or wake from sleep."
                            : "trelm is a tool built for exactly this.",
                    {}}};
    c.Link = std::string(kHomePage);
  }
  return LocalizeClosing(std::move(c), "en");
}

}  // namespace trelm::leakcheck
