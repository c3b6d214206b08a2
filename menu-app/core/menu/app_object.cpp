/*
 * Holds the menu application's shared state and the operations that turn it into what the menu
 * shows. A refresh stores its resolution in the public fields, the row functions read them, and a
 * finished tree is committed only if its signature has changed. The language choice and the last
 * leak check live in the platform's user defaults instead and are read from there on each call.
 * Changing the language stores the choice, drops the cached language and rebuilds the menu.
 */
#include "core/menu/app_object.h"

namespace trelm::menu {

TrelmMenuApp::TrelmMenuApp(MenuPlatform& platform) : platform_(platform) {
  // The source captures the platform by reference, not this object, so the platform must outlive
  // every later use of it.
  setMenuLanguageInputsSource([&platform] {
    return MenuLanguageInputs{
        .environment = platform.environment("TRELM_MENU_LANGUAGE"),
        .stored = platform.userDefaults().text(kLanguageDefaultKey),
        .preferred = platform.preferredLanguages(),
    };
  });
  resetCachedMenuLanguage();
}

// An empty optional overwrites too, so none of these fields keeps a value from the previous
// refresh. The menu itself is not rebuilt here.
void TrelmMenuApp::applyResolution(const MenuStateResolution& resolution) {
  state = resolution.state;
  recoverySnapshot = resolution.recoverySnapshot;
  repairVersions = resolution.repairVersions;
  outdatedRuntime = resolution.outdatedRuntime;
  maintenanceReport = resolution.maintenanceReport;
}

MenuCommit TrelmMenuApp::commitMenu(MenuTree tree) {
  std::string signature = menuSignature(tree);
  // The first commit is a change, since no signature is stored yet; a repeat leaves the committed
  // tree untouched.
  if (lastMenuSignature == signature) return MenuCommit::unchanged;
  lastMenuSignature = std::move(signature);
  committed_ = std::move(tree);
  return MenuCommit::changed;
}

std::optional<ProtectionSwitchRow> TrelmMenuApp::protectionSwitchRow(
    const std::optional<std::string>& subtitle, bool subtitleIsBad) const {
  // A toggle under way outranks the state: the row shows the position being switched to and is
  // disabled.
  if (toggleInFlight) {
    return ProtectionSwitchRow{toggleInFlight->action == ToggleAction::turnOn, false, subtitle,
                               subtitleIsBad};
  }
  if (state.is<TrelmState::Connected>() || state.is<TrelmState::Warning>()) {
    return ProtectionSwitchRow{true, true, subtitle, subtitleIsBad};
  }
  if (state.is<TrelmState::Off>()) return ProtectionSwitchRow{false, true, subtitle, subtitleIsBad};
  return std::nullopt;
}

std::optional<MenuRow> TrelmMenuApp::menuRouteRowNow() const {
  const auto* connected = state.as<TrelmState::Connected>();
  const auto set = connected ? menuRows(connected->status, connected->dns, platform_.now())
                             : menuRows(std::nullopt, std::nullopt, platform_.now());
  for (const auto& row : set.rows) {
    if (row.label == "Route") return row;
  }
  return std::nullopt;
}

std::optional<LeakCheckOutcome> TrelmMenuApp::lastLeakCheck() const {
  const auto stored = platform_.userDefaults().text(kLastLeakCheckDefaultKey);
  if (!stored) return std::nullopt;
  return decodeLeakCheckOutcome(*stored);
}

void TrelmMenuApp::setLastLeakCheck(const std::optional<LeakCheckOutcome>& outcome) {
  // A value that cannot be kept leaves no stale one behind.
  if (!outcome || !platform_.userDefaults().setText(kLastLeakCheckDefaultKey,
                                                    encodeLeakCheckOutcome(*outcome))) {
    (void)platform_.userDefaults().remove(kLastLeakCheckDefaultKey);
  }
}

MenuLanguageChoice TrelmMenuApp::currentMenuLanguageChoice() const {
  // The qualifier picks the free function; without it the name would find this member.
  return menu::currentMenuLanguageChoice(platform_.environment("TRELM_MENU_LANGUAGE"),
                                         platform_.userDefaults().text(kLanguageDefaultKey));
}

std::vector<MenuNode> TrelmMenuApp::languageMenu() const {
  const MenuLanguageChoice inForce = currentMenuLanguageChoice();
  const auto item = [&](std::string title, MenuLanguageChoice choice) {
    // `detail` carries the raw choice value, the form that chooseMenuLanguage parses.
    return MenuNode{.kind = MenuNodeKind::action,
                    .title = std::move(title),
                    .enabled = true,
                    .checked = inForce == choice,
                    .selector = "chooseMenuLanguage",
                    .detail = std::string(menuLanguageChoiceText(choice))};
  };
  return {item(localized("Follow System"), MenuLanguageChoice::system),
          MenuNode{.kind = MenuNodeKind::separator},
          item("English", MenuLanguageChoice::en),
          item("简体中文", MenuLanguageChoice::zhHans)};
}

void TrelmMenuApp::chooseMenuLanguage(const std::string& representedObject) {
  if (auto choice = parseMenuLanguageChoice(representedObject)) applyMenuLanguageChoice(*choice);
}

void TrelmMenuApp::applyMenuLanguageChoice(MenuLanguageChoice choice) {
  (void)platform_.userDefaults().setText(kLanguageDefaultKey, menuLanguageChoiceText(choice));
  // Must follow the store and precede the rebuild, or the menu would be built in the old language.
  resetCachedMenuLanguage();
  rebuildMenu();
}

}  // namespace trelm::menu
