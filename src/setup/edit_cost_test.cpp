// What one edit of a large configuration costs: every editor splices the text it read and
// writes it once, so a thousand servers and two thousand rules stay far below a tenth of a
// second per edit, and a fleet merge of hundreds of servers is one change of the document.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "preset/preset.h"
#include "setup/rules.h"
#include "setup/servers.h"

namespace trelm::setup {
namespace {

using namespace std::chrono_literals;

// A thousand servers, s0 to s999, with a thousand direct and a thousand proxy rules; the counts
// checked below start from these.
std::string LargeConfig() {
  std::string text = "# a large list\ncurrent: s0\nservers:\n";
  for (int i = 0; i < 1000; ++i) {
    text += "  - name: s" + std::to_string(i) + "\n    link: trojan://pw@s" + std::to_string(i) + ".example:443\n";
  }
  text += "rules:\n  - direct:\n";
  for (int i = 0; i < 1000; ++i) text += "      - d" + std::to_string(i) + ".example\n";
  text += "  - proxy:\n";
  for (int i = 0; i < 1000; ++i) text += "      - p" + std::to_string(i) + ".example\n";
  return text;
}

class ConfigEditCost : public ::testing::Test {
 protected:
  // Each test starts from a freshly written file, so edits of one do not reach the other.
  void SetUp() override { ASSERT_TRUE(base::WriteFileAtomic(path_, LargeConfig())); }
  std::size_t Servers() const { return ListServers(path_).value().servers.size(); }

  base::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  std::string path_ = dir_.Join("config.yaml");
};

TEST_F(ConfigEditCost, OneServerOrPresetEditOfALargeConfigurationTakesUnderATenthOfASecond) {
  // The first preset with its direct list stands for all; an empty list would make the preset
  // edits prove nothing.
  const std::vector<std::string> preset = preset::All().front().Direct;
  ASSERT_FALSE(preset.empty());
  const struct {
    const char* name;
    std::function<base::Status()> edit;
    // The edits run in order on the same file, so each count builds on the one before: 1000 and
    // one added is 1001, one removed is 1000 again, and the presets leave servers alone.
    std::size_t servers_after;
  } edits[] = {
      {"add a server",
       [&]() -> base::Status {
         auto added = AddServer(path_, "added", "trojan://pw@added.example:443", "");
         if (!added) return base::Fail(added.error());
         return base::Ok();
       },
       1001},
      {"remove a server", [&] { return RemoveServer(path_, "s500"); }, 1000},
      {"apply a preset", [&] { return ApplyGroup(path_, "direct", preset, true); }, 1000},
      {"withdraw the preset", [&] { return ApplyGroup(path_, "direct", preset, false); }, 1000},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    base::Status done;
    // Processor time of the edit alone is measured; counting the servers afterwards is not part of
    // it.
    const auto cost = base::CpuTimeOf([&] { done = e.edit(); });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_LT(cost, 100ms);
    EXPECT_EQ(Servers(), e.servers_after);
  }
  const RuleSet rules = ListRules(path_).value();
  // Back at 1000 after the preset was applied and withdrawn: its entries are gone and the original
  // rules are still there.
  EXPECT_EQ(rules.Direct.size(), 1000u);
  EXPECT_EQ(rules.Proxy.size(), 1000u);
}

TEST_F(ConfigEditCost, AFleetMergeOfFiveHundredServersTakesUnderASecond) {
  FleetServerChange change;
  for (int i = 0; i < 500; ++i) {
    // Ports 1 to 500 make every link different as well as every name, so no two adopted servers
    // are alike.
    change.Adopt.push_back({.Name = "f" + std::to_string(i), .Link = "trojan://pw@f.example:" + std::to_string(i + 1)});
  }
  base::Status merged;
  EXPECT_LT(base::CpuTimeOf([&] { merged = ApplyFleetServers(path_, change); }), 1s);
  ASSERT_TRUE(merged) << merged.error().message();
  // The 1000 servers of the file and the 500 adopted ones, with none replaced or dropped.
  EXPECT_EQ(Servers(), 1500u);
}

}  // namespace
}  // namespace trelm::setup
