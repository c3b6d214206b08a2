// The whole menu for each of the five cases, and in the full menu for each menu state,
// compared with its file under testdata/menus in English and in Simplified Chinese.
// TRELM_UPDATE_GOLDENS=1 rewrites the files.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/file.h"
#include "core/menu/app_object.h"
#include "core/menu/fake_platform.h"
#include "core/menu/load_state.h"
#include "trelm_test_paths.h"

namespace trelm::menu {
namespace {

// Rooted at TRELM_SOURCE_DIR, so the update mode rewrites the files in the source tree, whatever
// folder the test runs in.
const std::string kDir = std::string(TRELM_SOURCE_DIR) + "/menu-app/core/menu/testdata/menus/";

// The healthy baseline for the tests here. They count on its values: ConnectedWithABadVia
// dereferences core and expects the server name "tokyo" in the subtitle. Each call returns a fresh
// value, so a test can alter its copy.
GuardianStatus connectedStatus() {
  return GuardianStatus{
      .desired = "on",
      .phase = "idle",
      .protectionState = "protected",
      .display = "protected",
      .dnsState = "managed",
      .dnsManaged = true,
      .dnsService = "Wi-Fi",
      .coreVersion = "1.4.0",
      .core = CoreRuntime{.reachable = true,
                          .tunnelHealthy = true,
                          .latencyMS = 42,
                          .server = "tokyo",
                          .udpMode = "relay",
                          .dnsUpstream = "223.5.5.5",
                          .bypassingApps = {"Safari"},
                          .bypassingAppDetails = {{.name = "Safari", .connections = 2}}},
      .capabilities = std::vector<std::string>{"status_watch", "diagnostics_archive", "rules",
                                               "servers", "apps", "maintenance_hold"},
  };
}

// The counterpart for a stopped service: core, display and the DNS fields keep their defaults, and
// the capability list is shorter than in connectedStatus().
GuardianStatus offStatus() {
  return GuardianStatus{
      .desired = "off",
      .phase = "idle",
      .protectionState = "off",
      .coreVersion = "1.4.0",
      .capabilities = std::vector<std::string>{"diagnostics_archive", "maintenance_hold"},
  };
}

// Only what the recovery cases vary is a parameter. The two times are fixed, 30 seconds apart, so
// nothing in the snapshot depends on when the test runs.
RecoverySnapshot recovery(std::string state, std::string reason = "manual",
                          std::optional<std::string> code = std::nullopt) {
  return RecoverySnapshot{.recoveryID = "rec-7",
                          .state = std::move(state),
                          .stage = "transport_health",
                          .reason = std::move(reason),
                          .lastErrorCode = std::move(code),
                          .attempt = 1,
                          .startedAt = "2026-12-28T01:59:00Z",
                          .updatedAt = "2026-12-28T01:59:30Z"};
}

using Setup = std::function<void(TrelmMenuApp&, FakePlatform&)>;

// The state one refresh resolves from a failed status request, the Core's socket answering.
void resolvedFrom(TrelmMenuApp& app, GuardianClientError error) {
  // The unit counts as installed and the probe as answering, so between the cases that call this
  // only the error differs. They go through loadState and resolveMenuState instead of setting
  // app.state by hand, which puts the choice of state and its wording under test too.
  const StoppedFacts facts{.unitInstalled = [] { return std::optional<bool>(true); },
                           .probeCore = [] { return CoreSocketProbe{true, std::nullopt}; }};
  // The request lambda captures the parameter error by reference, so it must not be kept beyond
  // this call.
  const auto input = loadState(
      app.platform(), app.trelmPath, [&] { return GuardianResult<GuardianStatus>(GuardianFailure(error)); },
      facts, false, std::nullopt);
  app.applyResolution(resolveMenuState(input));
}

// Each key is both the test's name and the stem of its files: "5-off" is compared with
// 5-off.en.txt and 5-off.zh-Hans.txt. Renaming a key means renaming both files. caseNames() and
// menuText() read this one map, so a new entry becomes a test in both languages without further
// registration.
const std::map<std::string, Setup>& cases() {
  static const std::map<std::string, Setup> all = {
      {"1-administrator-command",
       [](TrelmMenuApp& app, FakePlatform&) {
         // The state is a full connected one on purpose: the running administrator command has to
         // take the menu over from it.
         app.state = {TrelmState::Connected{connectedStatus(), "1.4.0", "Handled by trelm"}};
         app.privilegedInFlight = localized("Setting up trelm…");
       }},
      {"2-update",
       [](TrelmMenuApp& app, FakePlatform& platform) {
         app.maintenanceReport = offStatus();
         app.maintenanceReport->phase = "activating";
         // Counted back from the fake clock, not the real one, so the elapsed time is 42 seconds
         // on every run.
         app.updateInFlight = platform.clock - std::chrono::seconds(42);
         // The same path has to be the key in platform.files below, since the log is found by its
         // name.
         app.updateLogPath = "/tmp/menu-update.log";
         platform.files["/tmp/menu-update.log"] =
             "⏳ downloaded 10%\n  ⏳ downloaded 2.1 MB of 9.8 MB  \n✅ verified\n";
       }},
      {"2-update-downloading",
       [](TrelmMenuApp& app, FakePlatform& platform) {
         app.updateInFlight = platform.clock - std::chrono::seconds(7);
         app.updateLogPath = "/tmp/menu-update.log";
         // The last line has the download mark but no amount, and the line before it is padded
         // with spaces, so reading the log meets both shapes. In the case above the last line is a
         // finished step instead.
         platform.files["/tmp/menu-update.log"] =
             "⏳ downloaded 10%\n  ⏳ downloaded 2.1 MB of 9.8 MB  \n⏳ downloaded \n";
       }},
      {"3-toggle-20s",
       [](TrelmMenuApp& app, FakePlatform& platform) {
         app.state = {TrelmState::Off{}};
         // 20 seconds is the first value at which the long-wait lines appear;
         // ToggleLinesByElapsedTimeAndWaitingQuit checks 19 and 20 side by side.
         app.toggleInFlight = ToggleInFlight{ToggleAction::turnOn,
                                             platform.clock - std::chrono::seconds(20)};
       }},
      {"4-recovery-reconnecting",
       [](TrelmMenuApp& app, FakePlatform&) { app.recoverySnapshot = recovery("running"); }},
      {"4-recovery-captive",
       [](TrelmMenuApp& app, FakePlatform&) {
         // The only recovery case with a reason other than "manual" and with an error code; the
         // other two differ in the state alone.
         app.recoverySnapshot = recovery("failed", "underlay_changed", "transport_unavailable");
       }},
      {"4-recovery-blocked",
       [](TrelmMenuApp& app, FakePlatform&) { app.recoverySnapshot = recovery("blocked"); }},
      {"5-connected",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.maintenanceReport = connectedStatus();
         app.state = {TrelmState::Connected{connectedStatus(), "1.4.0", "Handled by trelm (Wi-Fi)"}};
         // Two servers, because with a single one the menu offers no server items, as
         // ServerItemsNeedTwoServers shows.
         app.lastServers = ServerList{.servers = {{"tokyo", "203.0.113.7", 443, true},
                                                  {"osaka", "198.51.100.2", 443, false}}};
         // Taken from the platform's clock, so the age of the check stays at three hours.
         app.setLastLeakCheck(LeakCheckOutcome{app.platform().now() - std::chrono::hours(3), 0, 5});
       }},
      {"5-warning-repair",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.maintenanceReport = offStatus();
         app.state = {TrelmState::Warning{"Repair Required", "1.3.0"}};
         // Two of the three versions agree and the third is the older one that the warning state
         // carries as well.
         app.repairVersions = RepairVersions{"1.4.0", "1.4.0", "1.3.0"};
         app.toggleFailureText = "Failure code dns_takeover_failed";
       }},
      {"5-warning-unreadable",
       [](TrelmMenuApp& app, FakePlatform&) {
         resolvedFrom(app, GuardianClientError::responseTooLarge());
       }},
      {"5-warning-unanswering",
       [](TrelmMenuApp& app, FakePlatform&) { resolvedFrom(app, GuardianClientError::timedOut()); }},
      {"5-update-needed",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.state = {TrelmState::UpdateNeeded{"Install trelm at /usr/local/bin/trelm", "1.2.0"}};
       }},
      {"5-setup-needed",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.state = {TrelmState::SetupNeeded{"Run sudo trelm setup <client-link>"}};
       }},
      {"5-missing",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.state = {TrelmState::Missing{"Install trelm at /usr/local/bin/trelm"}};
       }},
      {"5-not-installed",
       [](TrelmMenuApp& app, FakePlatform& platform) {
         // With no executable left the command line counts as missing. The fake starts with one,
         // which UninstallOnlyWithTheProgram relies on.
         platform.executables.clear();
         app.state = {TrelmState::NotInstalled{"1.4.0"}};
       }},
      {"5-off",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.maintenanceReport = offStatus();
         app.state = {TrelmState::Off{OffOrigin::guardianResponding}};
         app.outdatedRuntime = outdatedRuntimeNotice(std::vector<std::string>{});
       }},
      {"5-off-paused",
       [](TrelmMenuApp& app, FakePlatform&) {
         app.maintenanceReport = offStatus();
         app.maintenanceReport->maintenanceHold =
             MaintenanceHold{"upgrade", "2026-12-28T02:04:30Z"};
         // A different origin from the "5-off" case, so the two files cover both ways of being off
         // along with the hold.
         app.state = {TrelmState::Off{OffOrigin::serviceStopped}};
       }},
  };
  return all;
}

// The menu a case builds, as its one-node-a-line text, in one language.
std::string menuText(const std::string& name, const char* language) {
  // The platform is declared before the app because the app is built on it and must be destroyed
  // first. The setup has to run before rebuildMenu(), which turns the fields it sets into the tree
  // read back below.
  FakePlatform platform;
  platform.env["TRELM_MENU_LANGUAGE"] = language;
  TrelmMenuApp app(platform);
  cases().at(name)(app, platform);
  app.rebuildMenu();
  return menuTreeText(*app.committedMenu());
}

class MenuGolden : public ::testing::TestWithParam<std::tuple<std::string, const char*>> {};

// Compares the text with the file byte for byte, so a change in any title, flag or order fails. In
// update mode it writes the file and returns without comparing anything.
TEST_P(MenuGolden, TheMenuMatchesItsFile) {
  const auto& [name, language] = GetParam();
  const std::string text = menuText(name, language);
  const std::string path = kDir + name + "." + language + ".txt";
  // Only the presence of the variable counts: TRELM_UPDATE_GOLDENS=0 rewrites the files as well.
  if (std::getenv("TRELM_UPDATE_GOLDENS") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0644}));
    return;
  }
  auto golden = base::ReadFile(path);
  // An assertion rather than an expectation, since the next line dereferences the result.
  ASSERT_TRUE(golden) << path;
  EXPECT_EQ(text, *golden) << path;
}

// The names come out in the map's sorted order, which keeps the numbered cases together.
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& [name, setup] : cases()) names.push_back(name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MenuGolden,
    ::testing::Combine(::testing::ValuesIn(caseNames()), ::testing::Values("en", "zh-Hans")),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "5-off" with "zh-Hans"
      // becomes "5_off_zh_Hans". Two keys that differ only in punctuation would end up with the
      // same name, which the test library rejects.
      std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param);
      for (char& c : name) {
        // The cast matters because std::isalnum is undefined for negative values, which a plain
        // char can hold for bytes outside ASCII.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Tests of single rules, where a whole-file comparison would not show which rule broke. Each test
// sets fields of app_, calls build() and looks into the tree.
class MenuAssemblyTest : public ::testing::Test {
 protected:
  // This body runs after app_ is already constructed, so the setting reaches the menu only because
  // it is looked up later than that.
  MenuAssemblyTest() { platform_.env["TRELM_MENU_LANGUAGE"] = "en"; }
  // The reference is to the app's committed menu, which the next build() may replace. The tests
  // finish with one result before they ask for another.
  const MenuTree& build() {
    app_.rebuildMenu();
    return *app_.committedMenu();
  }
  // Searches depth first, a node before its children, and returns the first exact match. A nullptr
  // therefore means that no node at any depth has the title. The pointer leads into the given
  // nodes and lives no longer than they do.
  const MenuNode* find(const std::vector<MenuNode>& nodes, std::string_view title) {
    for (const auto& node : nodes) {
      if (node.title == title) return &node;
      if (const auto* inside = find(node.children, title)) return inside;
    }
    return nullptr;
  }
  FakePlatform platform_;
  // Must stay below platform_: members are constructed in order of declaration, and this one takes
  // a reference to the other.
  TrelmMenuApp app_{platform_};
};

// Compares the complete text, so it also proves what is absent: no switch, no settings, only the
// quit item. The toggle set in each round shows that a running administrator command goes before a
// running toggle too.
TEST_F(MenuAssemblyTest, AdministratorCommandMenuWhateverTheState) {
  app_.privilegedInFlight = "Installing trelm…";
  for (const TrelmState& state :
       {TrelmState{TrelmState::Off{}}, TrelmState{TrelmState::SetupNeeded{"x"}}}) {
    app_.state = state;
    app_.toggleInFlight = ToggleInFlight{ToggleAction::turnOff, platform_.clock};
    EXPECT_EQ(menuTreeText(build()),
              "headline \"Installing trelm…\" disabled tone=none\n"
              "text \"macOS asks for your administrator password; trelm finishes on its own.\" "
              "disabled tone=none\n"
              "separator\n"
              "quit \"Quit trelm…\" enabled tone=none action=quitTrelm\n");
  }
}

TEST_F(MenuAssemblyTest, ToggleLinesByElapsedTimeAndWaitingQuit) {
  app_.state = {TrelmState::Connected{connectedStatus(), "1", std::nullopt}};
  app_.toggleInFlight = ToggleInFlight{ToggleAction::turnOff, platform_.clock - std::chrono::seconds(19)};
  const auto& at19 = build();
  EXPECT_EQ(find(at19.items, "Open Logs"), nullptr);
  ASSERT_EQ(at19.items.front().kind, MenuNodeKind::protectionSwitch);
  EXPECT_FALSE(at19.items.front().isOn) << "a turn-off in flight shows off";
  EXPECT_FALSE(at19.items.front().enabled);
  EXPECT_EQ(at19.items.front().subtitle, "Disconnecting… 19s");

  // Moves the start back instead of the clock forward: 19 seconds elapsed become 20, and the extra
  // lines appear.
  app_.toggleInFlight->startedAt -= std::chrono::seconds(1);
  const auto& at20 = build();
  ASSERT_NE(find(at20.items, "Open Logs"), nullptr);
  EXPECT_NE(find(at20.items,
                 "Taking longer than usual — this normally finishes within about 3 seconds"),
            nullptr);

  app_.pendingQuit = QuitDisposition::waitThenQuit;
  // Back to zero seconds, so the line about quitting is shown to come from pendingQuit alone and
  // not from a long wait.
  app_.toggleInFlight->startedAt = platform_.clock;
  const auto& waiting = build();
  EXPECT_NE(find(waiting.items, "Will quit once the current operation finishes"), nullptr);
  EXPECT_EQ(find(waiting.items, "Open Logs"), nullptr);
}

// An unhealthy tunnel is reported in the switch's subtitle, marked as bad, and no top-level item
// may repeat it as a "Via" line. The state still says "Handled by trelm", so that text alone must
// not bring the line back.
TEST_F(MenuAssemblyTest, ConnectedWithABadVia) {
  auto status = connectedStatus();
  status.core->tunnelHealthy = false;
  app_.state = {TrelmState::Connected{status, "1.4.0", "Handled by trelm"}};
  const auto& tree = build();
  ASSERT_EQ(tree.items.front().kind, MenuNodeKind::protectionSwitch);
  EXPECT_TRUE(tree.items.front().subtitleIsBad);
  EXPECT_EQ(tree.items.front().subtitle, "tokyo · Tunnel not responding");
  for (const auto& node : tree.items) {
    EXPECT_EQ(node.title.find("Via"), std::string::npos) << node.title;
  }
}

TEST_F(MenuAssemblyTest, ServerItemsNeedTwoServers) {
  app_.maintenanceReport = connectedStatus();
  app_.state = {TrelmState::Connected{connectedStatus(), "1.4.0", "Handled by trelm"}};
  app_.lastServers = ServerList{.servers = {{"tokyo", "203.0.113.7", 443, true}}};
  const auto& one = build();
  // With one server there is nothing to choose, so "Reconnect" stands alone, without a separator.
  ASSERT_EQ(one.items.front().children.size(), 1u);
  EXPECT_EQ(one.items.front().children[0].title, "Reconnect");
  app_.lastServers->servers.push_back({"osaka", "198.51.100.2", 443, false});
  const auto& two = build();
  const auto& connection = two.items.front().children;
  // "Reconnect", a separator, then one item per server in list order: index 2 is tokyo, the server
  // in use, and index 3 is osaka.
  ASSERT_EQ(connection.size(), 4u);
  EXPECT_EQ(connection[1].kind, MenuNodeKind::separator);
  EXPECT_TRUE(connection[2].checked);
  EXPECT_EQ(connection[3].title, "osaka");
}

TEST_F(MenuAssemblyTest, SetupNeededHasNoSwitchAndAConnectionItem) {
  app_.state = {TrelmState::SetupNeeded{"Run sudo trelm setup <client-link>"}};
  const auto& tree = build();
  for (const auto& node : tree.items) EXPECT_NE(node.kind, MenuNodeKind::protectionSwitch);
  EXPECT_EQ(find(tree.items, "Scan with iPhone…"), nullptr);
  const auto* connection = find(tree.items, "Connection");
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->children.size(), 1u);
  EXPECT_EQ(connection->children[0].title, "Replace Configuration…");
  EXPECT_NE(find(tree.items, "Set Up trelm..."), nullptr);
}

TEST_F(MenuAssemblyTest, UninstallOnlyWithTheProgram) {
  EXPECT_NE(find(build().items, "Uninstall trelm…"), nullptr);
  // The same app is built again without a restart, so the check for the program has to be made
  // anew for each menu.
  platform_.executables.clear();
  EXPECT_EQ(find(build().items, "Uninstall trelm…"), nullptr);
}

TEST_F(MenuAssemblyTest, CommitSaysWhetherTheMenuChanged) {
  EXPECT_EQ(app_.rebuildMenu(), MenuCommit::changed) << "the first commit always installs";
  EXPECT_EQ(app_.rebuildMenu(), MenuCommit::unchanged);
  // A copy, not a reference, because the commits below replace the committed menu.
  const MenuTree shown = *app_.committedMenu();
  // Each entry alters a single field, from the first item down to a grandchild of the last. They
  // rely on the default menu's shape: the last item has children and its first child has children
  // too. A value set here must also differ from the one shown, or the commit would rightly report
  // no change.
  const std::function<void(MenuTree&)> changes[] = {
      [](MenuTree& t) { t.items[0].title += "!"; },
      [](MenuTree& t) { t.items[0].enabled = !t.items[0].enabled; },
      [](MenuTree& t) { t.items[0].tone = NoticeTone::warn; },
      [](MenuTree& t) { t.items[0].subtitle = "Paused"; },
      [](MenuTree& t) { t.items.back().children.back().title = "Quit"; },
      [](MenuTree& t) { t.items.back().children[0].children[0].checked = true; },
      [](MenuTree& t) { t.items.back().detail = "1.5.0"; },
  };
  for (const auto& change : changes) {
    MenuTree changed = shown;
    change(changed);
    EXPECT_EQ(app_.commitMenu(changed), MenuCommit::changed);
    EXPECT_EQ(app_.commitMenu(changed), MenuCommit::unchanged);
    EXPECT_EQ(*app_.committedMenu(), changed);
    // Puts the original back, so every round starts from the same menu; going back counts as a
    // change as well.
    EXPECT_EQ(app_.commitMenu(shown), MenuCommit::changed);
  }
  // The clock moving on changes nothing that is shown in the off menu.
  platform_.clock += std::chrono::seconds(30);
  // The loop left the original tree committed, so this compares a menu built 30 seconds later with
  // the first one.
  EXPECT_EQ(app_.rebuildMenu(), MenuCommit::unchanged);
}

}  // namespace
}  // namespace trelm::menu
