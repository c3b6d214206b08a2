#include "guardian/rules/rule_review.h"

#include "base/file.h"
#include "config/config.h"

namespace trelm::guardian {

std::optional<rulereview::Report> ReviewRulesAt(const std::string& config_path) {
  auto bytes = config::ReadFile(config_path);
  if (!bytes) return std::nullopt;
  auto parsed = config::Parse(*bytes, config_path);
  if (!parsed) return std::nullopt;
  return ReviewRules(*parsed);
}

rulereview::Report ReviewRules(const config::Config& config) {
  rulereview::Input input{.GlobalProxy = config.global};
  for (const config::Rule& rule : config.rules) {
    input.Direct.insert(input.Direct.end(), rule.direct.begin(), rule.direct.end());
    input.Proxy.insert(input.Proxy.end(), rule.proxy.begin(), rule.proxy.end());
  }
  return rulereview::Review(input);
}

base::json::Object ToJson(const rulereview::Report& report) {
  base::json::Array findings;
  for (const rulereview::Finding& finding : report.Findings) {
    base::json::Object object;
    object.Add("kind", finding.Kind);
    object.Add("rule", finding.Rule);
    object.Add("class", std::string(rulereview::String(finding.Class)));
    object.Add("summary", finding.Summary);
    object.AddOmitEmpty("covered_by", finding.CoveredBy);
    findings.emplace_back(std::move(object));
  }
  base::json::Object object;
  object.Add("findings", std::move(findings));
  object.Add("risky_count", report.RiskyCount);
  return object;
}

}  // namespace trelm::guardian
