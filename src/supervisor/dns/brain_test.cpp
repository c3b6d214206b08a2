/*
 * Builds routing brains from small configurations written in a temporary directory and checks
 * which lists were read, how many lines each gave, and which way single domains are routed. The
 * tests share a fixture that supplies the directory, a parsed configuration and paths inside it.
 * List files must be written before the build, because a missing list in the data directory is
 * filled with the carried one. The routing checks ask the finished router directly, so no traffic
 * is sent.
 */
#include "supervisor/dns/brain.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::supervisor {
namespace {

// Only has to satisfy the configuration parser; no test here connects to it.
constexpr const char* kLink = "trojan://secret@a.example.com:443?sni=a.example.com#A";
// Lives for the whole program, because the options keep only a pointer to it.
inline const base::Sentinel ErrTestConfig{"test config fault"};

// Creates the parent directories first, since opening a file for writing does not. Binary mode
// keeps "\r\n" exactly as given, which the carriage-return case depends on, and the temporary
// stream is flushed and closed when its statement ends.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Only the domain is filled in, so the decision rests on the domain rules and lists and not on an
// address.
route::Decision DecideDomain(const route::Router& router, const std::string& domain) {
  return router.Decide(route::Meta{.Domain = domain});
}

class SplitBrainTest : public ::testing::Test {
 protected:
  // The extra text follows data_dir at the top level of the YAML, so it must be whole, unindented
  // lines ending in a newline. The data directory is named here but not created, which the tests
  // about writing lists rely on.
  config::Config Config(const std::string& extra = "") const {
    auto parsed = config::Parse(std::string("server: ") + kLink + "\ndata_dir: " + dir_.path() +
                                "/data\n" + extra);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    return *parsed;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  base::TempDir dir_;
};

// Each case expects a different pair of counts or another direct domain, so reading the wrong file
// shows up in at least one check.
TEST_F(SplitBrainTest, ChoosesTheListsByModeAndOverride) {
  // The data-directory lists hold data.cn; the overriding lists hold other.cn.
  WriteFile(Path("data/china_domain.txt"), "data.cn\n");
  WriteFile(Path("data/china_cidr4.txt"), "1.0.1.0/24\n2.0.0.0/16\n");
  // Three lines: the blank one at the end counts too, hence the 3 expected below, and "other.cn"
  // matches only once its carriage return is gone.
  WriteFile(Path("own/domains.txt"), "other.cn\r\nmore.cn\r\n\r\n");
  WriteFile(Path("own/cidrs.txt"), "3.0.0.0/16\n");
  struct Case {
    std::string name, yaml;
    BrainOptions options;
    bool global, overridden;
    int domains, cidrs;
    std::string direct_domain;
  } cases[] = {
      {"data directory", "", {}, false, false, 1, 2, "www.data.cn"},
      {"global in the configuration", "global: true\n", {}, true, false, 0, 0, ""},
      {"global from the command line", "", {.global = true}, true, false, 0, 0, ""},
      {"lists from the command line", "",
       {.china_domain = Path("own/domains.txt"), .china_cidr = Path("own/cidrs.txt")}, false, true,
       3, 1, "other.cn"},
      {"domain list from the configuration", "lists:\n  china_domain: " + Path("own/domains.txt") + "\n",
       {}, false, true, 3, 2, "more.cn"},
      {"command line before configuration",
       "lists:\n  china_domain: " + Path("data/china_domain.txt") + "\n",
       {.china_domain = Path("own/domains.txt")}, false, true, 3, 2, "other.cn"},
      {"missing override file", "", {.china_cidr = Path("own/none.txt")}, false, true, 1, 0,
       "data.cn"},
  };
  // The two lists are overridden separately: with only the domain list replaced, the counts are 3
  // and 2, the 2 still coming from the data directory. A missing override gives 0 lines, yet it
  // still counts as overridden and does not fall back to the data directory.
  for (const Case& c : cases) {
    auto brain = buildSplitBrain(Config(c.yaml), c.options);
    ASSERT_TRUE(brain.has_value()) << c.name << ": " << brain.error().message();
    EXPECT_EQ(brain->Router.GlobalProxy, c.global) << c.name;
    EXPECT_EQ(brain->ListsOverridden, c.overridden) << c.name;
    EXPECT_EQ(brain->DomainCount, c.domains) << c.name;
    EXPECT_EQ(brain->CIDRCount, c.cidrs) << c.name;
    // Global cases leave the domain empty because no list is loaded there, so nothing would be
    // direct.
    if (!c.direct_domain.empty()) {
      EXPECT_EQ(DecideDomain(brain->Router, c.direct_domain), route::Decision::Direct) << c.name;
    }
    EXPECT_EQ(DecideDomain(brain->Router, "unlisted.example"), route::Decision::Proxy) << c.name;
  }
}

// Nothing is created beforehand, so both files can only come from the build itself. Writing them
// is not an override.
TEST_F(SplitBrainTest, WritesTheCarriedListsIntoAnEmptyDataDirectory) {
  auto brain = buildSplitBrain(Config(), {});
  ASSERT_TRUE(brain.has_value()) << brain.error().message();
  EXPECT_TRUE(std::filesystem::exists(Path("data/china_domain.txt")));
  EXPECT_TRUE(std::filesystem::exists(Path("data/china_cidr4.txt")));
  EXPECT_FALSE(brain->ListsOverridden);
}

TEST_F(SplitBrainTest, GlobalModeWritesNoList) {
  auto brain = buildSplitBrain(Config("global: true\n"), {});
  ASSERT_TRUE(brain.has_value());
  // Checks the directory rather than the files: global mode must not even create it.
  EXPECT_FALSE(std::filesystem::exists(Path("data")));
}

// The configuration file itself is never written, as only its path is needed to find the shared
// rules. "fleet-direct.example" is on no China list and would otherwise be proxied, so a direct
// answer proves that the shared rule was used.
TEST_F(SplitBrainTest, SharedRulesBesideTheConfigurationAreRouted) {
  WriteFile(Path("fleet/shared-policy.json"),
            R"({"direct":["fleet-direct.example"],"proxy":["fleet-proxy.cn"]})");
  WriteFile(Path("data/china_domain.txt"), "fleet-proxy.cn\n");
  // Present but empty, so the carried list is not written in its place.
  WriteFile(Path("data/china_cidr4.txt"), "");
  const config::Config config = Config();
  auto brain = buildSplitBrain(config, {.config_path = Path("config.yaml")});
  ASSERT_TRUE(brain.has_value());
  EXPECT_EQ(DecideDomain(brain->Router, "fleet-direct.example"), route::Decision::Direct);
  // The shared proxy rule is consulted before the China list.
  EXPECT_EQ(DecideDomain(brain->Router, "fleet-proxy.cn"), route::Decision::Proxy);
  // The shared rules reach the router without being added to the caller's configuration.
  EXPECT_TRUE(config.SharedRules.empty());
}

TEST_F(SplitBrainTest, ABadRuleIsAMarkedConfigurationFault) {
  config::Config config = Config();
  // Added after parsing, so the bad prefix is first met while the router is being built.
  config.rules.push_back(config::Rule{.via = "office", .cidr = {"not-a-prefix"}});
  auto brain = buildSplitBrain(config, {.config_fault = &ErrTestConfig});
  ASSERT_FALSE(brain.has_value());
  EXPECT_TRUE(brain.error().message().starts_with("building the routing brain: "));
  EXPECT_TRUE(base::Is(brain.error(), ErrTestConfig));
}

}  // namespace
}  // namespace trelm::supervisor
