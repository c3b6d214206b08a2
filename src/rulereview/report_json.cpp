// The review as JSON: written for the Guardian's rules listing, and read back by the
// command line and the menu-bar application.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

// The class is written by its String name, which ClassNamed turns back when the report is read.
base::json::Object ToJson(const Finding& finding) {
  base::json::Object object;
  object.Add("kind", finding.Kind);
  object.Add("rule", finding.Rule);
  object.Add("class", std::string(String(finding.Class)));
  object.Add("summary", finding.Summary);
  object.AddOmitEmpty("covered_by", finding.CoveredBy);
  return object;
}

// A missing key and a value that is not a string both give an empty string, so neither is an
// error. This also restores the texts that ToJson leaves out when empty.
std::string TextOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

base::Result<Finding> FindingFrom(const nlohmann::json& value) {
  if (!value.is_object()) return base::Fail(base::Error("rule review: a finding is not an object"));
  // A finding without a class is read as risky, and so is one whose class name ClassNamed does not
  // know. A class that is not a string fails instead.
  Class kind = Class::RiskyDirect;
  if (const auto found = value.find("class"); found != value.end()) {
    if (!found->is_string()) return base::Fail(base::Error("rule review: a finding's class is not a string"));
    kind = ClassNamed(found->get<std::string>());
  }
  return Finding{.Kind = TextOf(value, "kind"), .Rule = TextOf(value, "rule"), .Class = kind,
                 .Summary = TextOf(value, "summary"), .CoveredBy = TextOf(value, "covered_by")};
}

void ReadCount(const nlohmann::json& tree, const char* key, int& to) {
  const auto found = tree.find(key);
  // Without a usable value the target keeps what it had. JSON 3 is taken, while 3.0 and "3" are
  // not integers and are passed over.
  if (found != tree.end() && found->is_number_integer()) to = found->get<int>();
}

void ReadFlag(const nlohmann::json& tree, const char* key, bool& to) {
  const auto found = tree.find(key);
  // Takes true or false alone; a 1 or "true" leaves the default in place.
  if (found != tree.end() && found->is_boolean()) to = found->get<bool>();
}

}  // namespace

base::json::Object ToJson(const Report& report) {
  base::json::Object object;
  // No findings means no "findings" key at all, which ParseReport reads back as an empty list.
  if (!report.Findings.empty()) {
    base::json::Array findings;
    for (const Finding& finding : report.Findings) findings.emplace_back(ToJson(finding));
    object.Add("findings", std::move(findings));
  }
  object.Add("risky_count", report.RiskyCount);
  object.Add("shadowed_by_user_count", report.ShadowedByUserCount);
  object.Add("overridden_count", report.OverriddenCount);
  object.Add("shadowed_by_builtin_count", report.ShadowedByBuiltinCount);
  object.Add("builtin_list_checked", report.BuiltinListChecked);
  object.AddOmitEmpty("builtin_skip_reason", report.BuiltinSkipReason);
  object.AddOmitEmpty("builtin_list_source", report.BuiltinListSource);
  object.Add("dead_count", report.DeadCount);
  object.Add("dead_checked", report.DeadChecked);
  object.AddOmitEmpty("dead_skip_reason", report.DeadSkipReason);
  // This number and the fallback flag are written just when set; for a missing key the reader
  // leaves the field at its default. The other counts are written even when zero.
  if (report.DeadVersionsSpanned != 0) object.Add("dead_versions_spanned", report.DeadVersionsSpanned);
  if (report.BuiltinListFallback) object.Add("builtin_list_fallback", true);
  return object;
}

// Fails on malformed JSON, on a root that is not an object and on a bad finding; other fields of
// the wrong type are treated as missing. The counts are taken as written and not recounted: a
// "risky_count" of 5 beside a single finding stays 5.
base::Result<Report> ParseReport(std::string_view json_text) {
  auto tree = base::json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  if (!tree->is_object()) return base::Fail(base::Error("rule review: not an object"));
  Report report;
  const auto findings = tree->find("findings");
  // A "findings" value that is not an array is passed over like a missing one.
  if (findings != tree->end() && findings->is_array()) {
    for (const nlohmann::json& value : *findings) {
      auto finding = FindingFrom(value);
      // One bad finding rejects the whole report, so a reader does not get a list that is silently
      // shorter.
      if (!finding) return base::Fail(finding.error());
      report.Findings.push_back(std::move(*finding));
    }
  }
  ReadCount(*tree, "risky_count", report.RiskyCount);
  ReadCount(*tree, "shadowed_by_user_count", report.ShadowedByUserCount);
  ReadCount(*tree, "overridden_count", report.OverriddenCount);
  ReadCount(*tree, "shadowed_by_builtin_count", report.ShadowedByBuiltinCount);
  ReadFlag(*tree, "builtin_list_checked", report.BuiltinListChecked);
  report.BuiltinSkipReason = TextOf(*tree, "builtin_skip_reason");
  report.BuiltinListSource = TextOf(*tree, "builtin_list_source");
  ReadCount(*tree, "dead_count", report.DeadCount);
  ReadFlag(*tree, "dead_checked", report.DeadChecked);
  report.DeadSkipReason = TextOf(*tree, "dead_skip_reason");
  ReadCount(*tree, "dead_versions_spanned", report.DeadVersionsSpanned);
  ReadFlag(*tree, "builtin_list_fallback", report.BuiltinListFallback);
  return report;
}

}  // namespace trelm::rulereview
