// `trelm explain --json`: the Core's reply with its keys sorted at every level, the machine
// view and the review findings about the deciding rules beside it.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "cli/diagnose/explain_render.h"
#include "coreapi/explain_json.h"

namespace trelm::cli {
namespace {

// The keys keep the order of these calls, so "class" follows "rule" in the output, unlike the
// sorted reply around them. "covered_by" is left out when nothing covers the rule.
base::json::Object findingJSON(const rulereview::Finding& finding) {
  base::json::Object object;
  object.Add("kind", finding.Kind)
      .Add("rule", finding.Rule)
      .Add("class", std::string(rulereview::String(finding.Class)))
      .Add("summary", finding.Summary)
      .AddOmitEmpty("covered_by", finding.CoveredBy);
  return object;
}

// The reply as a loose tree: what it leaves out stays out, and every object is sorted.
base::json::Object responseTree(const coreapi::ExplainResponse& response) {
  // The typed reply is encoded to text and parsed again to turn it into a generic tree that
  // further keys can be added to.
  auto text = base::json::Encode(coreapi::ToJson(response));
  // A failed encode or parse gives an empty map, so the machine view and the findings can still be
  // printed.
  if (!text) return base::json::Map();
  auto tree = base::json::Parse(*text);
  if (!tree) return base::json::Map();
  // std::get throws when the root is not an object, so ToJson must keep giving one.
  return std::get<base::json::Object>(base::json::FromNlohmann(*tree).data());
}

// Adds the key only when a finding matches; a missing key can mean no review, no user rule or no
// match.
void addFindings(base::json::Object& object, std::string key, const std::optional<rulereview::Report>& review,
                 const coreapi::ExplainPath& path) {
  const auto findings = explainRuleFindings(review, path.Source, path.Rule);
  if (findings.empty()) return;
  object.Add(std::move(key), base::json::ArrayOf(findings, findingJSON));
}

}  // namespace

std::string explainJSONOutput(const pathview::View& view, const coreapi::ExplainResponse& response,
                              const std::optional<base::Error>& core_error,
                              const std::optional<rulereview::Report>& review) {
  base::json::Object object = base::json::Map();
  if (core_error) {
    // With an error set, the reply's fields stay out and the message takes their place.
    object.Add("core_unavailable", core_error->message());
  } else {
    object = responseTree(response);
  }
  object.Add("machine", pathview::ToJson(view));
  // Both calls also run after a Core error. A default response has an empty Source and Rule, so
  // they then add nothing.
  addFindings(object, "tcp_rule_findings", review, response.TCP);
  addFindings(object, "udp_rule_findings", review, response.UDP);
  auto encoded = base::json::Encode(object, {.indent = "  ", .escape_html = true, .trailing_newline = true});
  // A failed encode ends in an empty string, not in an error for the caller.
  return encoded ? *encoded : std::string();
}

std::string explainOutput(const pathview::View& view, bool json, const coreapi::ExplainResponse& response,
                          const std::optional<base::Error>& core_error,
                          const std::optional<rulereview::Report>& review) {
  if (json) return explainJSONOutput(view, response, core_error, review);
  return explainTextOutput(view, response, core_error, review);
}

}  // namespace trelm::cli
