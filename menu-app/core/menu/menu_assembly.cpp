// The whole status-item menu, built anew from the application's state after every change:
// a short menu while an operation runs, otherwise the state, the live cards, the toolbar of
// windows, the connection submenu and the settings submenu.
#include <algorithm>

#include "core/menu/app_object.h"
#include "core/state/protection_verdict.h"
#include "core/state/recovery_presentation.h"
#include "core/state/update_phase.h"

namespace trelm::menu {
namespace {

using Kind = MenuNodeKind;

MenuNode headline(std::string text) { return {.kind = Kind::headline, .title = std::move(text)}; }
MenuNode plainText(std::string text) { return {.kind = Kind::text, .title = std::move(text)}; }
MenuNode separator() { return {.kind = Kind::separator}; }
// Translates the label but inserts the value as given, so callers must pass values that are
// already in the menu's language.
MenuNode info(std::string_view label, const std::string& value) {
  return {.kind = Kind::info, .title = localized("{0}: {1}", {localized(label), value})};
}
// Takes finished text, unlike action(), which translates its title itself.
MenuNode notice(std::string text, NoticeTone tone) {
  return {.kind = Kind::notice, .title = std::move(text), .tone = tone};
}
// The title is the untranslated text and is looked up here; passing an already localized string
// would look it up twice.
MenuNode action(std::string_view title, std::string selector, std::string symbol,
                bool enabled = true) {
  return {.kind = Kind::action,
          .title = localized(title),
          .enabled = enabled,
          .selector = std::move(selector),
          .symbol = std::move(symbol)};
}
// Has a kind of its own rather than being an action. It closes each short menu, and in the full
// menu it is the last entry of the settings card.
MenuNode quit() {
  return {.kind = Kind::quit,
          .title = localized("Quit trelm…"),
          .enabled = true,
          .selector = "quitTrelm"};
}

std::int64_t wholeSecondsSince(base::TimePoint since, base::TimePoint now) {
  // The cast drops the fraction: 19.9 seconds count as 19, so a limit of 20 is met only after 20
  // full seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

bool hasCapability(const std::optional<GuardianStatus>& status, std::string_view word) {
  // No status means no capability, so the entries that depend on one stay out of the menu until a
  // status has arrived.
  return status && status->hasCapability(word);
}

// Builds one tree for one moment. The time is read once in the constructor, so all elapsed times
// and ages in a tree agree with each other.
class MenuBuilder {
 public:
  explicit MenuBuilder(TrelmMenuApp& app) : app_(app), now_(app.platform().now()) {}

  MenuTree build() {
    // The order is the priority: with a toggle in flight and a recovery snapshot present, the
    // toggle menu wins. Each short menu dereferences the optional tested here, so it must not be
    // called without that test.
    if (app_.privilegedInFlight) return administratorCommandMenu();
    if (app_.updateInFlight) return updateMenu();
    if (app_.toggleInFlight) return toggleMenu();
    if (app_.recoverySnapshot) return recoveryMenu(*app_.recoverySnapshot);
    return fullMenu();
  }

 private:
  MenuTree administratorCommandMenu() {
    // privilegedInFlight holds the headline text itself, not just a flag.
    return {{headline(*app_.privilegedInFlight),
             plainText(localized(
                 "macOS asks for your administrator password; trelm finishes on its own.")),
             separator(), quit()}};
  }

  MenuTree updateMenu() {
    const auto& status = app_.maintenanceReport;
    // Three-valued: unset without a report, true when the reported phase has an updating banner,
    // false for another phase.
    std::optional<bool> installing;
    if (status) installing = updatingBanner(status->phase).has_value();
    std::optional<std::string> progress;
    if (app_.updateLogPath) {
      // The log is read afresh for each build, so the progress moves on only when the menu is
      // rebuilt.
      progress = lastDownloadProgressLine(app_.platform().readSmallTextFile(*app_.updateLogPath));
    }
    return {{headline(localized("Updating trelm")),
             info("Status", updateStageText(installing, progress,
                                            wholeSecondsSince(*app_.updateInFlight, now_))),
             plainText(localized("This can take a few minutes on a slow connection.")), separator(),
             quit()}};
  }

  MenuTree toggleMenu() {
    const auto elapsed = wholeSecondsSince(app_.toggleInFlight->startedAt, now_);
    MenuTree tree;
    // protectionSwitchRow returns a disabled row while a toggle is in flight, so the switch cannot
    // be pressed again; its subtitle carries the progress.
    addSwitch(tree.items, toggleProgressText(app_.toggleInFlight->action, elapsed), false);
    // A pending quit replaces the slow-operation hint: after 25 seconds the quit line is shown,
    // without the hint or the logs entry.
    if (app_.pendingQuit) {
      tree.items.push_back(plainText(localized("Will quit once the current operation finishes")));
    } else if (elapsed >= 20) {
      tree.items.push_back(plainText(
          localized("Taking longer than usual — this normally finishes within about 3 seconds")));
      tree.items.push_back(action("Open Logs", "openLogs", "doc.text"));
    }
    tree.items.push_back(separator());
    tree.items.push_back(quit());
    return tree;
  }

  MenuTree recoveryMenu(const RecoverySnapshot& snapshot) {
    const auto presentation = recoveryPresentation(snapshot);
    // Without a detail the status line repeats the headline rather than staying empty.
    MenuTree tree{{headline(presentation.headline),
                   info("Status", presentation.detail.value_or(presentation.headline))}};
    if (!snapshot.recoveryID.empty()) tree.items.push_back(info("Recovery", snapshot.recoveryID));
    tree.items.push_back(separator());
    // The presentation exposes no separate flag here, so its translated headline is the marker.
    // Both sides must use the same wording and language, or a running reconnect would fall through
    // to the branches below.
    if (presentation.headline == localized("Reconnecting")) {
      // Shown but disabled, since a reconnect is already running.
      tree.items.push_back(action("Reconnect", "reconnectTrelm", "arrow.clockwise", false));
    } else if (snapshot.state == "failed") {
      // A network that seems to want a sign-in gets that page first; the details and the check are
      // offered either way.
      if (recoveryLooksLikeCaptiveNetwork(snapshot)) {
        tree.items.push_back(
            action("Open Wi-Fi Sign-In Page", "openWiFiSignIn", "wifi.exclamationmark"));
      }
      tree.items.push_back(action("Details", "showRecoveryDetails", "info.circle"));
      tree.items.push_back(action("Check for Problems", "runDoctorFromMenu", "stethoscope"));
    } else {
      tree.items.push_back(action("Reconnect", "reconnectTrelm", "arrow.clockwise"));
    }
    tree.items.push_back(separator());
    tree.items.push_back(quit());
    return tree;
  }

  // The protection switch, when the state shows one.
  void addSwitch(std::vector<MenuNode>& items, const std::optional<std::string>& subtitle,
                 bool bad) {
    // States without a switch return no row, and then the subtitle is dropped too.
    // attachConnection later looks for the node added here.
    const auto row = app_.protectionSwitchRow(subtitle, bad);
    if (!row) return;
    items.push_back({.kind = Kind::protectionSwitch,
                     .title = localized("Protection"),
                     .enabled = row->enabled,
                     .isOn = row->isOn,
                     .subtitle = row->subtitle,
                     .subtitleIsBad = row->subtitleIsBad});
  }

  void connectedSection(const TrelmState::Connected& connected, std::vector<MenuNode>& items) {
    const auto rows = compactMenuRows(menuRows(connected.status, connected.dns, now_));
    // The "Via" row becomes part of the switch's subtitle, so it is taken out before the rest are
    // listed. Labels are compared untranslated and translated only for display.
    const auto via = std::find_if(rows.begin(), rows.end(),
                                  [](const MenuRow& row) { return row.label == "Via"; });
    const std::optional<MenuRow> viaRow =
        via == rows.end() ? std::nullopt : std::optional<MenuRow>(*via);
    addSwitch(items, protectionSubtitle(viaRow, app_.menuRouteRowNow()),
              viaRow && viaRow->mark == MenuRowMark::bad);
    for (const auto& row : rows) {
      // Already shown under the switch; listing it again would repeat it.
      if (row.label == "Via") continue;
      const std::string labelled = localized("{0}: {1}", {menuRowLabelText(row.label), row.value});
      switch (row.mark) {
        case MenuRowMark::ok:
        // An unknown mark looks the same as ok, so missing knowledge is not painted as a fault.
        case MenuRowMark::unknown:
          items.push_back(notice(labelled, NoticeTone::info));
          break;
        case MenuRowMark::bad:
          items.push_back(notice(labelled, NoticeTone::bad));
          break;
        case MenuRowMark::warn: {
          // A warning shows its value alone, without the "label: value" form used for the other
          // marks.
          auto warned = notice(row.value, NoticeTone::warn);
          if (row.label == "Outside trelm")
            warned.children = bypassingAppsSubmenu(connected.status);
          items.push_back(std::move(warned));
          break;
        }
      }
    }
  }

  // The applications whose connections still bypass the tunnel.
  static std::vector<MenuNode> bypassingAppsSubmenu(const GuardianStatus& status) {
    std::vector<MenuNode> apps;
    // Without a reachable Core the list stays empty, and the warning has no submenu.
    if (!status.core || status.core->reachable != true) return apps;
    for (const auto& app : status.core->bypassingAppDetails) {
      const std::string name = app.name.empty() ? localized("Unknown app") : app.name;
      apps.push_back({.kind = Kind::text,
                      .title = name,
                      .detail = app.connections == 1
                                    ? localized("1 connection")
                                    : localized("{0} connections", {app.connections})});
    }
    return apps;
  }

  void warningSection(const TrelmState::Warning& warning, std::vector<MenuNode>& items) {
    addSwitch(items, menuStateMessageText(warning.message), true);
    // The message is matched in its untranslated form, while the switch above shows it translated.
    // A repair warning without versions ends here with just the switch.
    if (warning.message != "Repair Required" || !app_.repairVersions) return;
    std::vector<std::string> lines;
    const auto line = [&](std::string_view label, const std::optional<std::string>& version) {
      // Unknown versions are left out: with a bundle 1.4.0, no runtime and a core 1.3.9 the notice
      // has two lines, "App: 1.4.0" and "Core: 1.3.9".
      if (version) lines.push_back(localized("{0}: {1}", {localized(label), *version}));
    };
    line("App", app_.repairVersions->bundle);
    line("Runtime", app_.repairVersions->runtime);
    line("Core", app_.repairVersions->core);
    std::string text;
    // The newline goes in front of each line but the first, so the text neither starts nor ends
    // with one.
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
    items.push_back(notice(text, NoticeTone::bad));
  }

  // Step A: the state section.
  void stateSection(std::vector<MenuNode>& items) {
    const auto& state = app_.state;
    if (const auto* connected = state.as<TrelmState::Connected>()) {
      connectedSection(*connected, items);
    } else if (const auto* warning = state.as<TrelmState::Warning>()) {
      warningSection(*warning, items);
    } else if (const auto* update = state.as<TrelmState::UpdateNeeded>()) {
      // This state and the three after it have no protection switch, so they open with a headline,
      // and the connection entries later get an item of their own.
      items.push_back(headline(localized("Update Required")));
      items.push_back(info("Status", menuStateMessageText(update->message)));
      if (update->version) items.push_back(info("Version", *update->version));
    } else if (const auto* setup = state.as<TrelmState::SetupNeeded>()) {
      items.push_back(headline(localized("Setup Required")));
      items.push_back(info("Status", menuStateMessageText(setup->message)));
    } else if (const auto* missing = state.as<TrelmState::Missing>()) {
      items.push_back(headline(localized("Not Installed")));
      items.push_back(info("Status", menuStateMessageText(missing->message)));
    } else if (const auto* notInstalled = state.as<TrelmState::NotInstalled>()) {
      // Shares its headline with Missing, but has a bundle version to show in place of a message.
      items.push_back(headline(localized("Not Installed")));
      if (notInstalled->bundleVersion)
        items.push_back(info("Version", *notInstalled->bundleVersion));
    } else {
      // The remaining state, Off, ends up here.
      std::optional<std::string> subtitle = offSubtitle(app_.maintenanceReport, now_);
      // A subtitle that says just "Off" repeats what the switch already shows. The comparison is
      // between translated texts, as offSubtitle returns one.
      if (subtitle == localized("Off")) subtitle.reset();
      addSwitch(items, subtitle, false);
    }
  }

  // Step B: maintenance, outdated-runtime and failure notices.
  void notices(std::vector<MenuNode>& items) {
    // In the connected state connectedSection has already listed the rows drawn from its own
    // status.
    if (!app_.state.is<TrelmState::Connected>()) {
      if (auto row = maintenanceRow(app_.maintenanceReport, now_)) {
        items.push_back(notice(localized("{0}: {1}", {menuRowLabelText(row->label), row->value}),
                               NoticeTone::info));
      }
    }
    if (app_.outdatedRuntime) {
      // The summary and its remedy form one notice of two lines.
      items.push_back(
          notice(localized("{0}: {1}", {localized("Guardian"), app_.outdatedRuntime->summary}) +
                     "\n" + app_.outdatedRuntime->remedy,
                 NoticeTone::warn));
    }
    if (app_.toggleFailureText) {
      items.push_back(notice(
          localized("{0}: {1}", {localized("Last operation failed"), *app_.toggleFailureText}),
          NoticeTone::bad));
    }
  }

  // Step D: the live cards; the leak card shows the last stored leak check.
  void liveCards(std::vector<MenuNode>& items) {
    // The in-flight flag is passed along with the stored outcome, so the card's text can depend on
    // a running check.
    const auto leak = leakCheckRowValue(app_.lastLeakCheck(), app_.leakCheckInFlight, now_);
    const auto card = [](std::string kind, std::string_view title) {
      return MenuNode{.kind = Kind::card, .title = localized(title), .cardKind = std::move(kind)};
    };
    items.push_back(card("exit", "Public IP"));
    MenuNode ping = card("ping", "Ping");
    ping.detail = latencyText();
    items.push_back(std::move(ping));
    items.push_back(card("speed", "Network speed"));
    items.push_back(card("network", "Network"));
    MenuNode leakCard = card("leak", "Leak check");
    leakCard.detail = leak.text;
    // Only a bad result colours the card; other tones leave the node's default.
    if (leak.tone == LeakCheckRow::Tone::bad) leakCard.tone = NoticeTone::bad;
    leakCard.children.push_back(action("Check for Leaks…", "checkForLeaks", ""));
    items.push_back(std::move(leakCard));
    MenuNode apps = card("apps", "Apps");
    // The card is shown in any case; the capability decides only whether it leads to the traffic
    // window.
    if (hasCapability(app_.maintenanceReport, "apps")) {
      apps.children.push_back(action("Traffic by App…", "openAppTrafficWindow", ""));
    }
    items.push_back(std::move(apps));
  }

  // The ping card's fact: the tunnel's latency from the last status, while the Core answers.
  std::string latencyText() const {
    // Reads the maintenance report rather than the Connected state's status, so the card works the
    // same in each state.
    const auto& status = app_.maintenanceReport;
    if (status && status->core && status->core->reachable == true && status->core->latencyMS) {
      return localized("{0} ms", {*status->core->latencyMS});
    }
    return localized("Not measured yet");
  }

  // Step E: the state's own action.
  void stateAction(std::vector<MenuNode>& items) {
    // Connected, Warning and Off add nothing here; what they offer goes into the connection
    // entries.
    const auto& state = app_.state;
    if (state.is<TrelmState::UpdateNeeded>() || state.is<TrelmState::Missing>()) {
      items.push_back(action("Open Install Guide", "openInstallGuide", "book"));
    } else if (state.is<TrelmState::SetupNeeded>()) {
      items.push_back(action("Set Up trelm...", "setUpTrelm", "link"));
    } else if (state.is<TrelmState::NotInstalled>()) {
      items.push_back(action("Install trelm…", "installTrelm", "arrow.down.circle"));
    }
  }

  bool repairOffered() const {
    const auto* warning = app_.state.as<TrelmState::Warning>();
    // The same condition as for the version lines in warningSection, so the repair entry and the
    // versions it refers to appear together. Change both or neither.
    return warning && warning->message == "Repair Required" && app_.repairVersions;
  }

  // Steps F, G and I fill the connection submenu; G also makes the toolbar.
  MenuNode toolbar(std::vector<MenuNode>& connection) {
    // The parameter is both read and extended: server entries go behind whatever the caller has
    // already put in.
    const auto& status = app_.maintenanceReport;
    MenuNode bar{.kind = Kind::card, .title = localized("trelm windows"), .cardKind = "toolbar"};
    // Each tool carries two texts: the full title, and a short label for the toolbar.
    const auto tool = [&](std::string_view title, std::string_view label, std::string symbol,
                          std::string selector) {
      MenuNode node = action(title, std::move(selector), std::move(symbol));
      node.shortLabel = localized(label);
      bar.children.push_back(std::move(node));
    };
    if (hasCapability(status, "rules")) {
      tool("Routing Rules…", "Rules", "arrow.triangle.branch", "openRulesWindow");
    }
    if (hasCapability(status, "servers")) {
      tool("Servers…", "Servers", "globe", "openServersWindow");
      // With fewer than two servers there is nothing to switch to, so no list is made.
      if (app_.lastServers && app_.lastServers->servers.size() >= 2) {
        // The separator is added only when there are entries to set the servers apart from.
        if (!connection.empty()) connection.push_back(separator());
        for (const auto& server : app_.lastServers->servers) {
          // The title is the server's own name and is not translated. While a switch is under way
          // all the entries are disabled, so a second one cannot be started from here.
          connection.push_back({.kind = Kind::action,
                                .title = server.name,
                                .enabled = !app_.switchingTo,
                                .checked = server.current,
                                .selector = "switchServerFromMenu"});
        }
      }
    }
    if (hasCapability(status, "fleet")) {
      tool("Devices…", "Devices", "laptopcomputer.and.iphone", "openDevicesWindow");
    }
    const auto& state = app_.state;
    // These three states leave out the phone entry; UpdateNeeded, like Connected, Warning and Off,
    // keeps it.
    if (!state.is<TrelmState::SetupNeeded>() && !state.is<TrelmState::Missing>() &&
        !state.is<TrelmState::NotInstalled>()) {
      tool("Scan with iPhone…", "iPhone", "qrcode", "showCurrentServerForPhone");
    }
    // Depends on no capability or state, so the toolbar has at least this one tool.
    tool("Check for Problems", "Checks", "stethoscope", "runDoctorFromMenu");
    return bar;
  }

  MenuTree fullMenu() {
    MenuTree tree;
    auto& items = tree.items;
    // Runs first, because it adds the switch that attachConnection searches for.
    stateSection(items);
    notices(items);
    liveCards(items);
    stateAction(items);

    std::vector<MenuNode> connection;
    // Repair comes before Reconnect and the servers, so it heads the connection entries when
    // offered.
    if (repairOffered()) {
      connection.push_back(action("Repair trelm…", "repairTrelm", "wrench.and.screwdriver"));
    }
    if (app_.state.is<TrelmState::Connected>() || app_.state.is<TrelmState::Warning>()) {
      connection.push_back(action("Reconnect", "reconnectTrelm", "arrow.clockwise"));
    }
    // This call may append the servers to connection, so it has to stay after the entries above
    // and before attachConnection moves the list away.
    items.push_back(toolbar(connection));
    // Also true while there is no report at all. The entry and the server list exclude each other,
    // since both depend on the "servers" capability.
    if (!hasCapability(app_.maintenanceReport, "servers")) {
      connection.push_back(
          action("Replace Configuration…", "replaceConfiguration", "arrow.triangle.2.circlepath"));
    }
    attachConnection(items, std::move(connection));
    // Added last; the language test finds this card through items.back().
    items.push_back(settingsCard());
    return tree;
  }

  // Step J: under the protection switch, or in an item of its own.
  static void attachConnection(std::vector<MenuNode>& items, std::vector<MenuNode> connection) {
    // Nothing to attach, for instance when off with the "servers" capability and a single server;
    // an empty submenu would be of no use.
    if (connection.empty()) return;
    const auto row = std::find_if(items.begin(), items.end(), [](const MenuNode& node) {
      return node.kind == Kind::protectionSwitch;
    });
    if (row != items.end()) {
      // The row gets the whole list as its children, so no separate item is added.
      row->children = std::move(connection);
      return;
    }
    // Reached in states without a switch, such as SetupNeeded, where Replace Configuration can
    // still be offered.
    items.push_back({.kind = Kind::submenu,
                     .title = localized("Connection"),
                     .enabled = true,
                     .symbol = "network",
                     .children = std::move(connection)});
  }

  // Steps H, K and L.
  MenuNode settingsCard() {
    std::vector<MenuNode> settings;
    settings.push_back({.kind = Kind::submenu,
                        .title = localized("Language"),
                        .enabled = true,
                        .symbol = "character.bubble",
                        .children = app_.languageMenu()});
    settings.push_back(separator());
    // Uninstalling is offered only while the command line can be executed at trelmPath.
    if (app_.platform().isExecutableFile(app_.trelmPath)) {
      settings.push_back(action("Uninstall trelm…", "uninstallTrelm", "trash"));
    }
    settings.push_back(quit());
    // The card's detail is the bundle version, or empty text when there is none.
    return {.kind = Kind::card,
            .title = localized("Settings"),
            .cardKind = "settings",
            .detail = app_.platform().bundleVersion().value_or(""),
            .children = std::move(settings)};
  }

  // A reference, not a copy: the application must outlive the builder, which it does in
  // rebuildMenu.
  TrelmMenuApp& app_;
  base::TimePoint now_;
};

}  // namespace

// The builder is a temporary used for a single tree. Nothing in a committed tree is updated in
// place, so a changed field shows up only after another call.
MenuCommit TrelmMenuApp::rebuildMenu() { return commitMenu(MenuBuilder(*this).build()); }

}  // namespace trelm::menu
