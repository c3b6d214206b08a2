/*
 * Exercises the menu application object against an in-memory platform, then the file-backed user
 * defaults against a temporary directory. The fixture tests set the application's fields directly,
 * or change the fake's clock, environment and defaults, and then read the rows and nodes the
 * application derives from them. Several checks depend on what earlier lines of the same test
 * stored, so the steps within a test must keep their order. The last test uses no fixture: it
 * writes through one defaults object and reads the result back through the same object, a second
 * one and the file system.
 */
#include "core/menu/app_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "core/menu/fake_platform.h"

namespace trelm::menu {
namespace {

// Members are built in declaration order, so platform_ must stay above app_: the application is
// constructed from it and is destroyed before it.
class AppObjectTest : public ::testing::Test {
 protected:
  FakePlatform platform_;
  TrelmMenuApp app_{platform_};
};

TEST_F(AppObjectTest, StartsOffWithTheGuardianResponding) {
  // A new application has read no status yet, so it begins as off rather than unknown, and the two
  // optionals below are still unset.
  EXPECT_EQ(app_.state, (TrelmState{TrelmState::Off{OffOrigin::guardianResponding}}));
  EXPECT_EQ(app_.trelmPath, "/usr/local/bin/trelm");
  EXPECT_EQ(app_.lastMenuSignature, std::nullopt);
  EXPECT_EQ(app_.maintenanceReport, std::nullopt);
}

TEST_F(AppObjectTest, ProtectionSwitchRowPerState) {
  // Assigns both the state and the toggle on each call, so a toggle from an earlier row cannot
  // carry over; leaving out the second argument clears it.
  const auto row = [&](TrelmState state, std::optional<ToggleInFlight> toggle = std::nullopt) {
    app_.state = std::move(state);
    app_.toggleInFlight = toggle;
    return app_.protectionSwitchRow("sub", true);
  };
  const ToggleInFlight turningOff{ToggleAction::turnOff, platform_.clock};
  const ToggleInFlight turningOn{ToggleAction::turnOn, platform_.clock};
  const TrelmState connected{TrelmState::Connected{}};
  // A toggle in flight outranks the state: the switch takes the position being moved to and is
  // disabled. Connected while turning off therefore reads off.
  EXPECT_EQ(row(connected, turningOff), (ProtectionSwitchRow{false, false, "sub", true}));
  // SetupNeeded has no row by itself, as the loop below checks, but a toggle in flight gives it
  // one.
  EXPECT_EQ(row({TrelmState::SetupNeeded{}}, turningOn), (ProtectionSwitchRow{true, false, "sub", true}));
  EXPECT_EQ(row(connected), (ProtectionSwitchRow{true, true, "sub", true}));
  EXPECT_EQ(row({TrelmState::Warning{}}), (ProtectionSwitchRow{true, true, "sub", true}));
  EXPECT_EQ(row({TrelmState::Off{OffOrigin::serviceStopped}}),
            (ProtectionSwitchRow{false, true, "sub", true}));
  for (const TrelmState& none : {TrelmState{TrelmState::UpdateNeeded{}}, TrelmState{TrelmState::SetupNeeded{}},
                                 TrelmState{TrelmState::Missing{}}, TrelmState{TrelmState::NotInstalled{}}}) {
    EXPECT_EQ(row(none), std::nullopt);
  }
}

TEST_F(AppObjectTest, RouteRowOnlyFromAConnectedState) {
  // The server name is taken from the status inside the Connected state; no maintenance report is
  // set at this point.
  GuardianStatus status{.desired = "on", .phase = "idle", .protectionState = "protected",
                        .core = CoreRuntime{.reachable = true, .server = "tokyo"}};
  app_.state = {TrelmState::Connected{status, "1", std::nullopt}};
  EXPECT_EQ(app_.menuRouteRowNow(), (MenuRow{"Route", "tokyo", MenuRowMark::ok}));
  app_.state = {TrelmState::Warning{"Blocked", std::nullopt}};
  // Even with the same status as the maintenance report, a warning state must not show the route
  // as ok.
  app_.maintenanceReport = status;
  EXPECT_EQ(app_.menuRouteRowNow()->mark, MenuRowMark::unknown);
}

TEST_F(AppObjectTest, LastLeakCheckStoredAndRead) {
  EXPECT_EQ(app_.lastLeakCheck(), std::nullopt);
  const LeakCheckOutcome outcome{platform_.clock, 1, 4};
  app_.setLastLeakCheck(outcome);
  EXPECT_EQ(app_.lastLeakCheck(), outcome);
  (void)platform_.defaults.setText(kLastLeakCheckDefaultKey, R"({"at":1,"leaks":1})");
  // Written straight into the store, past the application. The next read sees it, so the outcome
  // is parsed from the defaults on each call and not kept in the object.
  EXPECT_EQ(app_.lastLeakCheck(), std::nullopt) << "missing \"checked\" reads as none";
  app_.setLastLeakCheck(std::nullopt);
  // Storing no outcome removes the key instead of leaving an empty text behind.
  EXPECT_EQ(platform_.defaults.text(kLastLeakCheckDefaultKey), std::nullopt);
}

TEST_F(AppObjectTest, LanguageMenuAndChoice) {
  // Collects the details of all checked nodes, so comparing with a one-element list fails both
  // when nothing is checked and when two entries are.
  const auto checked = [&] {
    std::vector<std::string> out;
    for (const auto& node : app_.languageMenu()) {
      if (node.checked) out.push_back(node.detail);
    }
    return out;
  };
  EXPECT_EQ(checked(), std::vector<std::string>{"system"});
  // The fake prefers en-US, so the system choice resolves to English.
  EXPECT_EQ(localized("Settings"), "Settings");
  app_.chooseMenuLanguage("zh-Hans");
  EXPECT_EQ(platform_.defaults.text(kLanguageDefaultKey), "zh-Hans");
  EXPECT_EQ(checked(), std::vector<std::string>{"zh-Hans"});
  EXPECT_EQ(localized("Settings"), "设置") << "the cache was reset by the choice";
  // No operation is in flight and there is no recovery snapshot, so the full menu is built, and
  // its last item is the settings card.
  EXPECT_EQ(app_.committedMenu()->items.back().title, "设置") << "the menu was rebuilt";
  app_.chooseMenuLanguage("fr");
  EXPECT_EQ(platform_.defaults.text(kLanguageDefaultKey), "zh-Hans") << "not a choice";

  // With the environment set, its choice is checked and stays in force.
  platform_.env["TRELM_MENU_LANGUAGE"] = "en";
  // Applied directly, without going through chooseMenuLanguage; the environment must win on this
  // path too.
  app_.applyMenuLanguageChoice(MenuLanguageChoice::zhHans);
  EXPECT_EQ(checked(), std::vector<std::string>{"en"});
  EXPECT_EQ(localized("Settings"), "Settings");
  const auto menu = app_.languageMenu();
  ASSERT_EQ(menu.size(), 4u);
  // The separator divides the system entry from the languages, which carry their own names
  // whatever language the menu is in.
  EXPECT_EQ(menu[1].kind, MenuNodeKind::separator);
  EXPECT_EQ(menu[2].title, "English");
  EXPECT_EQ(menu[3].title, "简体中文");
}

TEST(FileUserDefaults, AtomicPrivateAndBoundedFile) {
  base::TempDir dir;
  const auto path = userDefaultsPath(dir.path(), std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() + "/trelm/menu-defaults.json");
  // A relative first directory is ignored and the path falls back to .config under the home
  // directory; with neither there is no path at all.
  EXPECT_EQ(userDefaultsPath("relative", "/home/ana"), "/home/ana/.config/trelm/menu-defaults.json");
  EXPECT_EQ(userDefaultsPath(std::nullopt, std::nullopt), std::nullopt);

  FileUserDefaults defaults(*path);
  EXPECT_EQ(defaults.text(kLanguageDefaultKey), std::nullopt) << "no file is empty defaults";
  ASSERT_TRUE(defaults.setText(kLanguageDefaultKey, "zh-Hans"));
  ASSERT_TRUE(defaults.setText(kOfferedSetupDefaultKey, "true"));
  // A second object on the same path proves that the value reached the file and is not just
  // remembered by the writer.
  EXPECT_EQ(FileUserDefaults(*path).text(kLanguageDefaultKey), "zh-Hans");
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: owner read and write for the file,
  // owner access alone for the directory below.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/trelm").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_TRUE(defaults.remove(kLanguageDefaultKey));
  EXPECT_EQ(defaults.text(kLanguageDefaultKey), std::nullopt);
  // Removing one key must keep the others, although they share one file.
  EXPECT_EQ(defaults.text(kOfferedSetupDefaultKey), "true");

  // Three ways to be unreadable: not JSON, JSON that is not an object, and one byte above the size
  // limit. The existing object notices each replaced file, so it reads the file again on every
  // lookup.
  for (const std::string& unreadable :
       {std::string("not json"), std::string("[1]"), std::string(kMaxUserDefaultsBytes + 1, ' ')}) {
    ASSERT_TRUE(base::WriteFileAtomic(*path, unreadable));
    EXPECT_EQ(defaults.text(kOfferedSetupDefaultKey), std::nullopt);
  }
  // A value of the wrong type reads as none for its own key and does not spoil its neighbour.
  ASSERT_TRUE(base::WriteFileAtomic(*path, R"({"TrelmMenuLanguage":7,"trelm.offeredSetup":"1"})"));
  EXPECT_EQ(defaults.text(kLanguageDefaultKey), std::nullopt);
  EXPECT_EQ(defaults.text(kOfferedSetupDefaultKey), "1");
}

}  // namespace
}  // namespace trelm::menu
