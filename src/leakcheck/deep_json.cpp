/*
 * Writes findings and closings as JSON objects, leaving out optional members that are empty.
 */
#include "base/json_value.h"
#include "leakcheck/deep.h"

namespace trelm::leakcheck {
namespace json = base::json;

json::Value DeepFindingValue(const DeepFinding& f) {
  json::Object out;
  // These three are written even when empty, so a reader can rely on them. The sentence lists kept
  // for translation are not written.
  out.Add("id", f.ID).Add("verdict", String(f.Verdict)).Add("happened", f.Happened);
  out.AddOmitEmpty("meaning", f.Meaning)
      .AddOmitEmpty("fix", f.Fix)
      .AddOmitEmpty("dns_names", json::ArrayOf(f.DNSNames))
      .AddOmitEmpty("other_traffic", json::ArrayOf(f.Other));
  return out;
}

json::Value DeepClosingValue(const DeepClosing& c) {
  json::Object out;
  out.Add("summary", c.Summary);
  out.AddOmitEmpty("recommend", c.Recommend).AddOmitEmpty("link", c.Link);
  return out;
}

}  // namespace trelm::leakcheck
