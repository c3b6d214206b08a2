// Reading a review back from the JSON the Guardian's rules listing carries.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "rulereview/review.h"

namespace trelm::rulereview {
namespace {

constexpr Class kClasses[] = {Class::RiskyDirect, Class::ShadowedByUserRule, Class::OverriddenByOppositeKind,
                              Class::ShadowedByBuiltinList, Class::Dead};

base::Result<Class> ClassFrom(std::string_view text) {
  for (const Class value : kClasses) {
    if (String(value) == text) return value;
  }
  return base::Fail(base::Errorf("rule review: unknown class {}", text));
}

std::string TextOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

base::Result<Finding> FindingFrom(const nlohmann::json& value) {
  if (!value.is_object()) return base::Fail(base::Error("rule review: a finding is not an object"));
  auto kind = ClassFrom(TextOf(value, "class"));
  if (!kind) return base::Fail(kind.error());
  return Finding{.Kind = TextOf(value, "kind"), .Rule = TextOf(value, "rule"), .Class = *kind,
                 .Summary = TextOf(value, "summary"), .CoveredBy = TextOf(value, "covered_by")};
}

}  // namespace

base::Result<Report> ParseReport(std::string_view json_text) {
  auto tree = base::json::Parse(json_text);
  if (!tree) return base::Fail(tree.error());
  if (!tree->is_object()) return base::Fail(base::Error("rule review: not an object"));
  Report report;
  const auto findings = tree->find("findings");
  if (findings != tree->end() && findings->is_array()) {
    for (const nlohmann::json& value : *findings) {
      auto finding = FindingFrom(value);
      if (!finding) return base::Fail(finding.error());
      report.Findings.push_back(std::move(*finding));
    }
  }
  if (const auto risky = tree->find("risky_count"); risky != tree->end() && risky->is_number_integer()) {
    report.RiskyCount = risky->get<int>();
  }
  return report;
}

}  // namespace trelm::rulereview
