/*
 * Checks the rule set and the history file against real files in a temporary directory. The first
 * test keeps one closure and rewrites the file under it, which shows that the reading happens per
 * call. The second uses a manual clock, so the run time it expects is exact.
 */
#include "supervisor/rules/run_history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"

namespace trelm::supervisor {
namespace {

// The spaces in `via` matter: the rule yields " office " and the egress list yields "office", two
// separate names in the expected set. The `cidr` value yields none.
constexpr const char* kConfig =
    "server: trojan://secret@a.example.com:443?sni=a.example.com#A\n"
    "egress:\n  - {name: office, socks5: '127.0.0.1:1080'}\n"
    "rules:\n  - {direct: [d.test], proxy: [p.test]}\n"
    "  - {via: ' office ', cidr: [10.8.0.0/16]}\n";

TEST(RunRuleHistory, CurrentRulesFollowTheFileAndFallBackToTheRunningConfig) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(path, kConfig));
  ASSERT_EQ(::mkdir(dir.Join("fleet").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fleet/shared-policy.json"),
                                    R"({"direct":["shared-d.test"],"proxy":["shared-p.test"]})"));
  auto running = std::make_shared<config::Config>();
  running->rules = {{.direct = {"old.test"}}};
  const CurrentRulesFunc current = configCurrentRules(path, running);

  EXPECT_EQ(current(), (std::set<std::string>{" office ", "d.test", "office", "p.test",
                                              "shared-d.test", "shared-p.test"}));
  // Same closure, new content: the earlier set must not linger, and only the running
  // configuration's "old.test" remains.
  ASSERT_TRUE(base::WriteFileAtomic(path, "server: [not a link\n"));
  EXPECT_EQ(current(), (std::set<std::string>{"old.test"})) << "an unparsable file";
  EXPECT_EQ(configCurrentRules("", running)(), (std::set<std::string>{"old.test"}));
}

TEST(RunRuleHistory, WritesTheDataDirectorysFile) {
  base::TempDir dir;
  base::ManualClock clock;
  auto counters = std::make_shared<stats::Counters>();
  counters->RuleAttempt("user_proxy", "p.test");
  const base::TimePoint started = clock.Now();
  // The clock moves before the accumulator is built, so 42 can only come from `started`; counting
  // from construction would give 0.
  clock.Advance(std::chrono::seconds(42));
  auto history = newRunRuleHistory(dir.path(), counters, "v0.5.21",
                                   [] { return std::set<std::string>{"p.test"}; }, clock, started);
  ASSERT_TRUE(history->flush());
  const ruleHistory file = loadRuleHistory(dir.Join("rule-history.json")).value();
  EXPECT_EQ(file.UptimeSeconds, 42) << "run time counts from the Core's start";
  ASSERT_EQ(file.Entries.size(), 1u);
  EXPECT_EQ(file.Entries[0].Rule, "p.test");
}

}  // namespace
}  // namespace trelm::supervisor
