// The report's JSON: the form the command line prints and the page receives.
#include "base/json_writer.h"
#include "leakcheck/report.h"

namespace trelm::leakcheck {
namespace json = base::json;

namespace {

// The text must already be complete JSON, as the quoted enum texts from MarshalJSON are.
json::Value Raw(const std::string& text) { return json::RawJson::Of(text).value(); }

// The reach state is written for findings of other sections too, where it reads "undetermined"
// unless set. Only the evidence may be missing.
json::Object FindingJSON(const Finding& f) {
  json::Object out;
  out.Add("id", f.ID)
      .Add("title", f.Title)
      .Add("section", Raw(MarshalJSON(f.Section)))
      .Add("verdict", Raw(MarshalJSON(f.Verdict)))
      .Add("summary", f.Summary)
      .Add("reach", Raw(MarshalJSON(f.Reach)));
  out.AddOmitEmpty("evidence", json::ArrayOf(f.Evidence));
  return out;
}

json::Object EndpointsJSON(const EndpointDisclosure& e) {
  json::Object out;
  out.Add("echo_v4", e.EchoV4).Add("echo_v6", e.EchoV6).Add("stun", e.STUN).Add("trace", e.Trace);
  return out;
}

json::Object ReachSummaryJSON(const ReachSummary& r) {
  json::Object out;
  out.Add("reachable", r.Reachable)
      .Add("refused", r.Refused)
      .Add("undetermined", r.Undetermined)
      .Add("unreachable", r.Unreachable)
      .Add("challenged", r.Challenged);
  return out;
}

// A failed encoding yields an empty text, so callers see no error.
std::string Encoded(const json::Value& value) { return json::Encode(value).value_or(""); }

}  // namespace

// The counters are written as stored, not recomputed, so a finding added after NewReport would
// appear in the list without being counted. With no findings the key stays and holds null, whereas
// empty evidence drops its key.
std::string ReportJSON(const Report& r) {
  json::Object out;
  out.Add("generated_at", base::FormatRFC3339Nano(r.GeneratedAt))
      .Add("endpoints", EndpointsJSON(r.Endpoints))
      .Add("findings", json::NullIfEmpty(json::ArrayOf(r.Findings, FindingJSON)));
  out.AddOmitEmpty("evidence", json::ArrayOf(r.Evidence));
  out.Add("anomaly_count", r.AnomalyCount)
      .Add("identity_count", r.IdentityCount)
      .Add("reach", ReachSummaryJSON(r.Reach));
  return Encoded(out);
}

std::string OutlineJSON(const std::vector<CheckOutline>& outline) {
  // An outline without rows is encoded as null. In each row the inputs key is kept, with null for
  // a check such as dns_path that names no probes.
  return Encoded(json::NullIfEmpty(json::ArrayOf(outline, [](const CheckOutline& row) {
    json::Object out;
    out.Add("id", row.ID)
        .Add("title", row.Title)
        .Add("section", Raw(MarshalJSON(row.Section)))
        .Add("inputs", json::NullIfEmpty(json::ArrayOf(row.Inputs)));
    return out;
  })));
}

}  // namespace trelm::leakcheck
