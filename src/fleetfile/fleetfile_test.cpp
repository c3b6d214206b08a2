/*
 * Runs the path helpers and LoadSharedRules against real files in a temporary folder. Each loading
 * test sets up the state of the policy file, calls LoadSharedRules with the configuration path
 * beside it and checks both the rules and the captured log, since the log is the one place where a
 * failure shows. The configuration file itself is never created, because only its path is used.
 */
#include "fleetfile/fleetfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"

namespace trelm::fleetfile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FleetPaths, LieBesideTheConfiguration) {
  EXPECT_EQ(Dir("/etc/trelm/config.yaml"), "/etc/trelm/fleet");
  EXPECT_EQ(SharedPolicyPath("/etc/trelm/config.yaml"), "/etc/trelm/fleet/shared-policy.json");
  EXPECT_EQ(SharedPolicyPath("config.yaml"), "./fleet/shared-policy.json");
}

// The folder "fleet" is not there until WritePolicy or a test creates it, so a test that does
// neither sees a missing file. WritePolicy truncates, so a later call replaces the earlier
// content.
class LoadSharedRulesTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.path() + "/config.yaml"; }
  std::string PolicyPath() const { return dir_.path() + "/fleet/shared-policy.json"; }
  void WritePolicy(const std::string& content) const {
    std::filesystem::create_directories(dir_.path() + "/fleet");
    std::ofstream(PolicyPath(), std::ios::binary | std::ios::trunc) << content;
  }

  base::TempDir dir_;
};

TEST_F(LoadSharedRulesTest, ReadsTheFileIntoAtMostOneRule) {
  struct Case {
    std::string name, content;
    // Empty when no rule is expected; `logged_invalid` then tells a valid policy without patterns
    // from a refused file.
    std::optional<config::Rule> want;
    bool logged_invalid = false;
  } cases[] = {
      {"both lists", R"({"global":false,"direct":["b.example"," a.example","b.example"],"proxy":["p.example"]})",
       config::Rule{.direct = {"b.example", " a.example", "b.example"}, .proxy = {"p.example"}}},
      {"proxy only", R"({"proxy":["p.example"]})", config::Rule{.proxy = {"p.example"}}},
      {"unknown keys taken", R"({"direct":["d.example"],"version":7})", config::Rule{.direct = {"d.example"}}},
      {"empty lists", R"({"direct":[],"proxy":[]})", std::nullopt},
      {"global with empty lists", R"({"global":true})", std::nullopt},
      {"null", "null", std::nullopt},
      {"array", "[]", std::nullopt, true},
      {"not json", "{direct:", std::nullopt, true},
      {"wrong type", R"({"direct":"d.example"})", std::nullopt, true},
      {"trailing data", R"({"direct":["d.example"]} {})", std::nullopt, true},
      {"empty file", "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    WritePolicy(c.content);
    // A new capture for each case keeps the messages of one file out of the check for the next.
    base::LogCapture log;
    std::vector<config::Rule> rules = LoadSharedRules(ConfigPath());
    if (c.want) {
      ASSERT_EQ(rules.size(), 1u) << c.name;
      EXPECT_EQ(rules[0].direct, c.want->direct) << c.name;
      EXPECT_EQ(rules[0].proxy, c.want->proxy) << c.name;
      EXPECT_TRUE(rules[0].via.empty() && rules[0].cidr.empty()) << c.name;
    } else {
      EXPECT_THAT(rules, IsEmpty()) << c.name;
    }
    if (c.logged_invalid) {
      EXPECT_THAT(log.Messages(), ElementsAre("fleet shared rules ignored: " + PolicyPath() +
                                              " is not valid shared-policy JSON"))
          << c.name;
    } else {
      EXPECT_THAT(log.Messages(), IsEmpty()) << c.name;
    }
  }
}

TEST_F(LoadSharedRulesTest, MissingFileOrPathGivesNoRulesSilently) {
  base::LogCapture log;
  // The empty path returns before any file is touched; the next call looks for a file in a folder
  // that does not exist.
  EXPECT_THAT(LoadSharedRules(""), IsEmpty());
  EXPECT_THAT(LoadSharedRules(ConfigPath()), IsEmpty());
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST_F(LoadSharedRulesTest, UnreadableFileIsLoggedAndIgnored) {
  // A folder in the file's place cannot be read as one.
  std::filesystem::create_directories(PolicyPath());
  base::LogCapture log;
  EXPECT_THAT(LoadSharedRules(ConfigPath()), IsEmpty());
  EXPECT_THAT(log.Messages(), ElementsAre("fleet shared rules ignored: " + PolicyPath() +
                                          " could not be read (read error)"));
}

TEST_F(LoadSharedRulesTest, PermissionDeniedIsNamed) {
  WritePolicy(R"({"direct":["d.example"]})");
  ::chmod(PolicyPath().c_str(), 0);
  const std::string want =
      "fleet shared rules ignored: " + PolicyPath() + " could not be read (permission denied)";
  // Root reads any file, so the reading runs in a child that gave root up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // code 2 means that dropping root failed, and 1 that the check itself did.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    base::LogCapture log;
    // A failed EXPECT in the child would be recorded only in the child's memory, so the result
    // travels back as the exit code. Leaving through _exit skips the destructors and exit handlers
    // copied from the parent.
    const bool ok = LoadSharedRules(ConfigPath()).empty() &&
                    log.Messages() == std::vector<std::string>{want};
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoadSharedRulesTest, AFileThatBecomesValidIsReadAgain) {
  WritePolicy("{");
  EXPECT_THAT(LoadSharedRules(ConfigPath()), IsEmpty());
  WritePolicy(R"({"direct":["d.example"]})");
  // The same path is loaded twice, so a remembered failure from the first call would show up here.
  EXPECT_EQ(LoadSharedRules(ConfigPath()).size(), 1u);
}

}  // namespace
}  // namespace trelm::fleetfile
