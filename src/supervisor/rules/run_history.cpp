/*
 * Gathers the names that history entries are matched against and wires them to one run's
 * accumulator. The closure made by configCurrentRules reads and parses the file again on each
 * call, and newRunRuleHistory takes a closure of that type, so a change on disk shows at the next
 * call.
 */
#include "supervisor/rules/run_history.h"

#include <utility>

#include "fleetfile/fleetfile.h"
#include "supervisor/lifecycle/start_failure.h"

namespace trelm::supervisor {
namespace {

void AddPatterns(std::set<std::string>& out, const std::vector<config::Rule>& rules) {
  for (const config::Rule& rule : rules) {
    out.insert(rule.direct.begin(), rule.direct.end());
    out.insert(rule.proxy.begin(), rule.proxy.end());
    // Most rules may lack a `via`; without this test the set would gain an empty name. The value
    // goes in as written, spaces included.
    if (!rule.via.empty()) out.insert(rule.via);
  }
}

// The configuration as it is on disk now, or none.
std::optional<config::Config> ReadCurrentConfig(const std::string& config_path) {
  if (config_path.empty()) return std::nullopt;
  auto text = ReadConfigFile(config_path);
  if (!text) return std::nullopt;
  auto parsed = config::Parse(*text, config_path);
  if (!parsed) return std::nullopt;
  // Parsing the text alone does not bring in the shared rules, so they are attached before the
  // result is returned.
  parsed->SharedRules = fleetfile::LoadSharedRules(config_path);
  return std::move(*parsed);
}

}  // namespace

std::set<std::string> currentRulePatterns(const config::Config& config) {
  std::set<std::string> out;
  AddPatterns(out, config.rules);
  AddPatterns(out, config.SharedRules);
  for (const config::Egress& egress : config.egress) out.insert(egress.name);
  return out;
}

CurrentRulesFunc configCurrentRules(std::string config_path,
                                    std::shared_ptr<const config::Config> running) {
  return [config_path = std::move(config_path), running = std::move(running)] {
    // A file that parses replaces the running configuration entirely; the two sets are not merged,
    // so a rule deleted on disk is gone here.
    if (auto on_disk = ReadCurrentConfig(config_path)) return currentRulePatterns(*on_disk);
    return running ? currentRulePatterns(*running) : std::set<std::string>{};
  };
}

std::shared_ptr<ruleHistoryAccumulator> newRunRuleHistory(
    const std::string& data_dir, std::shared_ptr<const stats::Counters> counters,
    std::string version, CurrentRulesFunc current_rules, base::Clock& clock,
    base::TimePoint started_at) {
  return std::make_shared<ruleHistoryAccumulator>(
      data_dir + "/" + std::string(kRuleHistoryFile), std::move(counters), std::move(version),
      std::move(current_rules), clock, started_at);
}

}  // namespace trelm::supervisor
