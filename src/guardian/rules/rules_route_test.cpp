/*
 * Drives ServeRules against a configuration file in a temporary folder and judges it by the
 * reply's status and JSON body, by the bytes left on disk and by how often the reload and fleet
 * callbacks ran. The RulesRoute fixture owns that folder, the edit lock and the options; each test
 * writes a configuration, sends one or more requests through Send and compares. RuleChanges reuses
 * the fixture for a table of POST requests, one row per outcome. The other tests cover what a
 * table row can't show, such as listing contents, origins, shared rules and the number of file
 * opens.
 */
#include "guardian/rules/rules_route.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/file.h"
#include "base/log.h"
#include "guardian/rules/rule_origins.h"

namespace trelm::guardian {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace http = base::http;

// WriteConfig puts this line ahead of the rules, so a configuration it writes names a server even
// when the rules text is empty.
constexpr std::string_view kServer = "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n";

class RulesRoute : public ::testing::Test {
 protected:
  // core_status and client_gone stay empty, so the review goes without the Core's rule history and
  // the client counts as present.
  RulesRoute() {
    options.config_path = dir.Join("config.yaml");
    options.origins_path = dir.Join("rule-origins.json");
    // The count goes up before the failure is decided, so reloads counts attempts, including those
    // that fail.
    options.reload = [this]() -> base::Status {
      ++reloads;
      if (reload_fails) return base::Fail(base::Error("dial unix core.sock: connection refused"));
      return base::Ok();
    };
    options.fleet_issue_soon = [this] { ++issues; };
    WriteConfig("");
  }

  // ASSERT_TRUE needs a function returning void, and a failed write ends only this helper, not the
  // test that called it.
  void WriteConfig(std::string_view rules) {
    ASSERT_TRUE(base::WriteFileAtomic(options.config_path, std::string(kServer) + std::string(rules)));
  }
  std::string Config() const { return base::ReadFile(options.config_path).value(); }

  struct Reply {
    int status;
    nlohmann::json body;
  };
  // Sends one request straight to ServeRules, with no socket between. The body is parsed whatever
  // the status, so a refusal that isn't JSON makes parse throw and fails the test. The peer's uid
  // 501 is what the log test later looks for.
  Reply Send(std::string method, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.path = "/v1/rules";
    request.body = std::move(body);
    request.peer = base::PeerCredentials{.uid = 501, .gid = 20, .pid = 77};
    http::Response response = ServeRules(options, request);
    return {response.status, nlohmann::json::parse(response.body)};
  }

  // Members are built in this order, before the constructor's body runs. edits has to stay ahead
  // of options, which binds a reference to it, and dir has to exist before the body joins paths to
  // it.
  base::TempDir dir;
  ConfigEditLock edits;
  RulesRouteOptions options{.edit_lock = edits};
  int reloads = 0;
  int issues = 0;
  bool reload_fails = false;
};

// Empty lists are left out of the reply instead of being sent as [], so a reader of the listing
// must treat a missing key as no rules. The groups are listed even when nothing of them is
// installed.
TEST_F(RulesRoute, ListingOfAnEmptyConfigHasEveryGroupOffAndNoRuleKeys) {
  Reply reply = Send("GET");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(reply.body.contains("direct"));
  EXPECT_FALSE(reply.body.contains("proxy"));
  EXPECT_FALSE(reply.body.contains("custom"));
  EXPECT_FALSE(reply.body.contains("changed"));
  EXPECT_FALSE(reply.body.contains("origins"));
  EXPECT_EQ(reply.body["requires_restart"], false);
  EXPECT_EQ(reply.body["global"], false);
  EXPECT_TRUE(reply.body.contains("review"));
  ASSERT_EQ(reply.body["groups"].size(), 5u);
  for (const auto& group : reply.body["groups"]) {
    EXPECT_EQ(group["state"], "off") << group;
    EXPECT_EQ(group["installed"], 0);
  }
  EXPECT_EQ(reply.body["groups"][0]["name"], "apple");
}

TEST_F(RulesRoute, GroupStatesCountLiveAndRetiredPatterns) {
  // The first four patterns are the whole of the gaming group, the fifth is one of several in
  // douban, and the last belongs to no group. That gives one group on, one partial and one custom
  // rule, which keeps its capital letter.
  WriteConfig(
      "rules:\n  - direct:\n      - '*.steamcontent.com'\n      - '*.steamusercontent.com'\n      - steampipe.akamaized.net\n"
      "      - client-update.akamai.steamstatic.com\n      - '*.douban.com'\n      - Mine.example\n");
  Reply reply = Send("GET");
  ASSERT_EQ(reply.status, 200);
  std::map<std::string, nlohmann::json> groups;
  for (const auto& group : reply.body["groups"]) groups[group["name"]] = group;
  EXPECT_EQ(groups["gaming"]["state"], "on");
  // installed and total count current patterns only, here 4 of 4. The 6 entries in domains are
  // those 4 plus 2 retired ones.
  EXPECT_EQ(groups["gaming"]["installed"], 4);
  EXPECT_EQ(groups["gaming"]["total"], 4);
  EXPECT_EQ(groups["gaming"]["domains"].size(), 6u);  // current then retired
  EXPECT_EQ(groups["douban"]["state"], "partial");
  EXPECT_EQ(groups["douban"]["installed"], 1);
  EXPECT_EQ(reply.body["custom"], nlohmann::json::array({"Mine.example"}));

  // One retired pattern beside every current one: partial.
  WriteConfig(
      "rules:\n  - direct:\n      - '*.steamcontent.com'\n      - '*.steamusercontent.com'\n      - steampipe.akamaized.net\n"
      "      - client-update.akamai.steamstatic.com\n      - media.steampowered.com\n");
  for (const auto& group : Send("GET").body["groups"]) {
    if (group["name"] == "gaming") {
      EXPECT_EQ(group["state"], "partial");
    }
  }
}

// One POST and what must follow from it. An empty code marks a success, which decides which of the
// other expectations are checked.
struct ChangeCase {
  std::string name;
  std::string rules;  // the configuration's rules before the change
  std::string body;
  int status;
  std::string code;          // empty for a success
  // Must be set in a row with an empty code, since the test dereferences it there; a refusal
  // leaves it at nullopt and it isn't read.
  std::optional<bool> changed;
  // Also the expected number of fleet_issue_soon calls, as both callbacks run for the same
  // changes.
  int reloads;
};

// Deriving from the fixture gives each row its own folder, options and counters, so rows can't
// affect one another.
class RuleChanges : public RulesRoute, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(RuleChanges, AnswerWithTheirCodeAndReloadOnlyAfterAChange) {
  const ChangeCase& c = GetParam();
  WriteConfig(c.rules);
  // Taken after WriteConfig, so a refusal is compared byte for byte with the file as the request
  // found it.
  const std::string before = Config();
  base::LogCapture log;
  Reply reply = Send("POST", c.body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  if (!c.code.empty()) {
    EXPECT_EQ(reply.body["code"], c.code) << reply.body;
    EXPECT_EQ(Config(), before) << "a refused change leaves the file";
  } else {
    EXPECT_EQ(reply.body["changed"], *c.changed) << reply.body;
  }
  EXPECT_EQ(reloads, c.reloads);
  EXPECT_EQ(issues, c.reloads);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleChanges,
    ::testing::Values(
        ChangeCase{"add", "", R"({"action":"add","kind":"direct","pattern":"a.example"})", 200, "", true, 1},
        ChangeCase{"add_present", "rules:\n  - direct: [a.example]\n",
                   R"({"action":"add","kind":"direct","patterns":["A.example."]})", 200, "", false, 0},
        ChangeCase{"remove", "rules:\n  - direct: [a.example, b.example]\n",
                   R"({"action":"remove","kind":"direct","patterns":["b.example"]})", 200, "", true, 1},
        ChangeCase{"edit", "rules:\n  - proxy: [a.example]\n",
                   R"({"action":"edit","kind":"proxy","add":["b.example"],"remove":["a.example"]})", 200, "", true,
                   1},
        ChangeCase{"enable_group_always_changes", "", R"({"action":"enable_group","group":"douban"})", 200, "", true,
                   1},
        ChangeCase{"disable_group", "", R"({"action":"disable_group","group":"douban"})", 200, "", true, 1},
        ChangeCase{"bad_json", "", R"({"action":)", 400, "rules_bad_request", std::nullopt, 0},
        ChangeCase{"unknown_action", "", R"({"action":"Add","kind":"direct","pattern":"a.example"})", 400,
                   "rules_unknown_action", std::nullopt, 0},
        ChangeCase{"unknown_group", "", R"({"action":"enable_group","group":"Douban"})", 400, "rules_unknown_group",
                   std::nullopt, 0},
        ChangeCase{"no_patterns", "", R"({"action":"add","kind":"direct","pattern":"  "})", 400, "rules_bad_request",
                   std::nullopt, 0},
        ChangeCase{"edit_ignores_pattern", "", R"({"action":"edit","kind":"direct","pattern":"a.example"})", 400,
                   "rules_bad_request", std::nullopt, 0},
        ChangeCase{"kind_case", "", R"({"action":"add","kind":"Direct","pattern":"a.example"})", 400,
                   "rules_bad_request", std::nullopt, 0},
        ChangeCase{"invalid_pattern", "", R"({"action":"add","kind":"direct","pattern":"not a domain"})", 400,
                   "rules_invalid_pattern", std::nullopt, 0},
        ChangeCase{"risky_direct", "", R"({"action":"add","kind":"direct","pattern":"x.github.io"})", 409,
                   "rules_risky_direct", std::nullopt, 0},
        ChangeCase{"risky_forced", "", R"({"action":"add","kind":"direct","pattern":"x.github.io","force":true})",
                   200, "", true, 1},
        ChangeCase{"covered", "rules:\n  - proxy: [' Example.com']\n",
                   R"({"action":"add","kind":"direct","pattern":"WWW.example.com."})", 409, "rules_covered_by_proxy",
                   std::nullopt, 0},
        ChangeCase{"config_not_mapping", "\x01", R"({"action":"add","kind":"direct","pattern":"a.example"})", 500,
                   "rules_change_failed", std::nullopt, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RulesRoute, CoveredRefusalNamesTheRuleCanonicallyAndTheCoveringRuleAsWritten) {
  WriteConfig("rules:\n  - proxy: [' Example.com']\n");
  Reply reply = Send("POST", R"({"action":"add","kind":"direct","pattern":"WWW.example.com."})");
  ASSERT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body["rule"], "www.example.com");
  EXPECT_EQ(reply.body["blocked_by"], "Example.com");
}

// q.example is already a proxy rule, so adding it as direct takes it out of the proxy list. That
// list is then empty and its key vanishes. The single pattern comes first in the result, before
// the entries of patterns.
TEST_F(RulesRoute, PatternGoesAheadOfPatternsAndADirectAddMovesAProxyRule) {
  WriteConfig("rules:\n  - proxy: [q.example]\n");
  Reply reply = Send("POST", R"({"action":"add","kind":"direct","pattern":"p.example","patterns":["q.example"]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["direct"], nlohmann::json::array({"p.example", "q.example"}));
  EXPECT_FALSE(reply.body.contains("proxy"));
  EXPECT_EQ(reply.body["requires_restart"], false);
}

// The file is already written when the reload fails, so the answer stays 200 with changed true,
// and requires_restart tells the caller the running Core hasn't taken the rule up.
TEST_F(RulesRoute, AFailedReloadStillAnswersTheChangeAndAsksForARestart) {
  reload_fails = true;
  base::LogCapture log;
  Reply reply = Send("POST", R"({"action":"add","kind":"proxy","pattern":"a.example"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["changed"], true);
  EXPECT_EQ(reply.body["requires_restart"], true);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("guardian_rules_reload_failed err=")));
  EXPECT_THAT(log.Messages(),
              Contains("guardian_rules_change_requested action=add kind=proxy patterns=[\"a.example\"] uid=501"));
}

TEST_F(RulesRoute, WithoutAReloadEveryAnswerAsksForARestart) {
  options.reload = nullptr;
  EXPECT_EQ(Send("GET").body["requires_restart"], true);
  EXPECT_EQ(Send("POST", R"({"action":"add","kind":"proxy","pattern":"a.example"})").body["requires_restart"], true);
}

// An origin is keyed by kind, a bar and the canonical pattern: "*.Chat.Example." added as direct
// becomes "direct|*.chat.example", and the app name is trimmed to "Chat".
TEST_F(RulesRoute, OriginsAreRecordedForAddsAndShownForExistingRulesOnly) {
  Reply added = Send("POST", R"({"action":"add","kind":"direct","pattern":"*.Chat.Example.","app":"  Chat  "})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body["origins"], nlohmann::json({{"direct|*.chat.example", "Chat"}}));
  EXPECT_EQ(LoadRuleOrigins(options.origins_path), (RuleOrigins{{"direct|*.chat.example", "Chat"}}));

  Reply removed = Send("POST", R"({"action":"remove","kind":"direct","pattern":"*.chat.example"})");
  EXPECT_FALSE(removed.body.contains("origins"));
  EXPECT_EQ(LoadRuleOrigins(options.origins_path).size(), 1u) << "removing keeps the origin in the file";

  // This add names no app, so the "Chat" shown again can only come from the origin kept in the
  // file.
  Reply again = Send("POST", R"({"action":"add","kind":"direct","pattern":"*.chat.example"})");
  EXPECT_EQ(again.body["origins"], nlohmann::json({{"direct|*.chat.example", "Chat"}}));
}

// The route gets no fleet path of its own: both files are found in the fleet folder beside the
// configuration.
TEST_F(RulesRoute, SharedRulesComeFromTheMemberRecord) {
  ASSERT_EQ(::mkdir(dir.Join("fleet").c_str(), 0700), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fleet/member.json"), R"({"admin":"Ops"})"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fleet/shared-policy.json"),
                                    R"({"direct":["corp.example"],"proxy":["out.example"]})"));
  Reply reply = Send("GET");
  EXPECT_EQ(reply.body["shared_from"], "Ops");
  EXPECT_EQ(reply.body["shared_direct"], nlohmann::json::array({"corp.example"}));
  EXPECT_EQ(reply.body["shared_proxy"], nlohmann::json::array({"out.example"}));
}

// Every open of the configuration is a read: the listing built from more than one could mix
// two versions when a change lands between them.
TEST_F(RulesRoute, TheListingReadsTheConfigurationOnce) {
  // Written before the watch is added, so that this write's own events aren't counted.
  WriteConfig("global: true\nrules:\n  - direct: [a.example, '*.github.io']\n");
  // Without IN_NONBLOCK the read loop below would hang once the queue is drained; with it, read
  // returns -1 and the loop ends.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  base::Defer close_watch([watch] { ::close(watch); });
  // The closes between the opens keep the kernel from folding repeated opens into one event.
  ASSERT_GE(::inotify_add_watch(watch, options.config_path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  Reply reply = Send("GET");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body["global"], true);
  EXPECT_TRUE(reply.body.contains("review")) << reply.body;
  int opens = 0;
  // The buffer is read back as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    // Events vary in length: each is a fixed header followed by len bytes of name, so the step has
    // to add both. For a watch on a single file len is 0.
    for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                        reinterpret_cast<const inotify_event*>(events + at)->len) {
      if (reinterpret_cast<const inotify_event*>(events + at)->mask & IN_OPEN) ++opens;
    }
  }
  EXPECT_EQ(opens, 1);
}

// The two PUT requests show the order of the checks. With a blank path the answer is 501, before
// the method is looked at; with a path the same request gets 405.
TEST_F(RulesRoute, UnreadableConfigFailsTheListingAndNoPathIs501) {
  ASSERT_EQ(::unlink(options.config_path.c_str()), 0);
  Reply reply = Send("GET");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["code"], "rules_read_failed");
  options.config_path = "  ";
  reply = Send("PUT");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body["error"], "rules unavailable: no config path");
  options.config_path = dir.Join("config.yaml");
  WriteConfig("");
  EXPECT_EQ(Send("PUT").status, 405);
}

}  // namespace
}  // namespace trelm::guardian
