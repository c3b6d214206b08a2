/*
 * Checks which configuration a rebuilt router follows, by giving the file on disk and the running
 * configuration different rules. The fixture parses its first file into the running configuration,
 * which then stays fixed while tests rewrite or delete the file. Decisions are read in two ways:
 * from a rebuilt router directly, and through the dialer, which shows only what was installed.
 */
#include "supervisor/run/rule_services.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "fleetfile/fleetfile.h"

namespace trelm::supervisor::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The host lies in a block reserved for documentation, so no real server is named.
constexpr char kLink[] = "ss://YWVzLTI1Ni1nY206cGFzcw@192.0.2.1:8388";

// A running Core's configuration, its file on disk and the dialer the services feed.
struct RuleFixture {
  // Must stay declared before path, whose initializer calls dir.Join.
  base::TempDir dir;
  std::string path = dir.Join("config.yaml");
  config::Config running;
  Options options;
  std::shared_ptr<dialer::Dialer> dialer = std::make_shared<dialer::Dialer>();

  RuleFixture() {
    Write("rules:\n  - direct: [old.test]\n");
    auto parsed = config::Parse(*base::ReadFile(path));
    running = *parsed;
    running.data_dir = dir.Join("data");
    options.ConfigPath = path;
    // The starting router has no rules, so a test domain turns Direct in the dialer only after a
    // reload.
    dialer->SetRouter(std::make_shared<const route::Router>());
  }
  // A failed ASSERT returns from Write alone; the test that called it runs on.
  void Write(const std::string& rules) {
    ASSERT_TRUE(base::WriteFileAtomic(path, std::string("server: \"") + kLink + "\"\n" + rules));
  }
  route::Decision Decides(const std::string& domain) const {
    return dialer->Explain(route::Meta{.Domain = domain, .Port = 443}).Decision;
  }
};

route::Decision DecisionOf(const route::Router& router, const std::string& domain) {
  return router.Decide(route::Meta{.Domain = domain, .Port = 443});
}

TEST(RuleServices, RebuildAndReloadFollowTheFileAndAFailureKeepsTheRouter) {
  RuleFixture f;
  auto services = startRunRuleServices(f.running, false, f.options, f.dialer);

  f.Write("rules:\n  - direct: [new.test]\n    proxy: [tunnelled.test]\n");
  // The shared policy's directory has to exist before the file can be written into it.
  std::filesystem::create_directories(fleetfile::Dir(f.path));
  ASSERT_TRUE(base::WriteFileAtomic(fleetfile::SharedPolicyPath(f.path),
                                    R"({"direct":["shared.test"],"proxy":[]})"));
  auto rebuilt = services.rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(DecisionOf(*rebuilt, "new.test"), route::Decision::Direct);
  EXPECT_EQ(DecisionOf(*rebuilt, "shared.test"), route::Decision::Direct);
  // old.test is direct only in the running configuration, so Proxy here shows that the rebuild
  // used the file instead.
  EXPECT_EQ(DecisionOf(*rebuilt, "old.test"), route::Decision::Proxy);
  EXPECT_EQ(f.Decides("new.test"), route::Decision::Proxy) << "a rebuild installs nothing";
  EXPECT_THAT(services.current_rules(), ElementsAre("new.test", "tunnelled.test"))
      << "shared rules are not the user's";

  ASSERT_TRUE(services.reload());
  EXPECT_EQ(f.Decides("new.test"), route::Decision::Direct);

  struct Broken {
    const char* name;
    std::function<void()> make;
    const char* error;
  };
  // The cases run in order on one path: the first removes the file, the second writes it anew with
  // a list left open. An empty error text matches whatever message comes back, so that case checks
  // only that the reload fails.
  const Broken broken[] = {
      {"deleted", [&] { std::filesystem::remove(f.path); }, "reading the config"},
      {"unparsable", [&] { ASSERT_TRUE(base::WriteFileAtomic(f.path, "rules: [unclosed\n")); }, ""},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    c.make();
    auto reloaded = services.reload();
    ASSERT_FALSE(reloaded);
    EXPECT_THAT(reloaded.error().message(), HasSubstr(c.error));
    // Direct can only come from the earlier reload: the running configuration lists just old.test,
    // so a router built from it would answer Proxy.
    EXPECT_EQ(f.Decides("new.test"), route::Decision::Direct) << "the router in place stays";
    EXPECT_THAT(services.current_rules(), ElementsAre("old.test"))
        << "an unreadable file falls back to the running configuration";
  }
}

TEST(RuleServices, WithoutAPathTheRunningConfigurationIsUsedInTheRunsMode) {
  RuleFixture f;
  f.options.ConfigPath.clear();
  // The file still exists and contradicts the running configuration, so a rebuild that read it
  // would swap the two decisions below.
  f.Write("rules:\n  - direct: [new.test]\n");
  for (bool global : {false, true}) {
    auto rebuilt = startRunRuleServices(f.running, global, f.options, f.dialer).rebuild();
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    // The user's own direct rule holds in both modes, and new.test is proxied in both, so only
    // GlobalProxy tells the modes apart.
    EXPECT_EQ(DecisionOf(*rebuilt, "old.test"), route::Decision::Direct);
    EXPECT_EQ(DecisionOf(*rebuilt, "new.test"), route::Decision::Proxy);
    EXPECT_EQ(rebuilt->GlobalProxy, global);
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
