/*
 * Labels interfaces for people and tells a browser report without measurements from one that never
 * arrived.
 */
#include "leakcheck/records.h"

namespace trelm::leakcheck {

std::string DescribeRef(const InterfaceRef& ref) {
  if (!ref.Display.empty()) return ref.Display;
  if (!ref.Name.empty()) return ref.Name;
  if (!ref.Err.empty()) return "not observed (" + ref.Err + ")";
  return "not observed";
}

bool BrowserReport::Empty() const {
  // UserAgent, canvas values and languages are not consulted, so a report with just those is
  // empty.
  return ExitV4.empty() && ExitV6.empty() && SRFLX.empty() && HostCandidates.empty() && ExitCountry.empty() &&
         Timezone.empty();
}

bool BrowserReport::Silent() const {
  return Empty() && ExitV4Err.empty() && ExitV6Err.empty() && STUNErr.empty() && TraceErr.empty();
}

}  // namespace trelm::leakcheck
