// TrelmMenu, also installed as trelm-tray. Until the desktop build exists it prints what it
// would show: --version, and --print-menu [--language en|zh-Hans|system], the menu for the
// Guardian it reaches, one node a line.
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/shared/version.h"
#include "core/client/client.h"
#include "core/menu/app_object.h"
#include "core/menu/load_state.h"
#include "system_platform.h"

namespace {

using namespace trelm::menu;

constexpr std::string_view kUsage =
    "usage: TrelmMenu --version\n"
    "       TrelmMenu --print-menu [--language en|zh-Hans|system]\n";

int usage(std::string_view problem) {
  std::fprintf(stderr, "TrelmMenu: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// One refresh: the state is gathered and resolved off the main thread, as the refresh does,
// and the menu is built from it on this one.
int printMenu(std::optional<std::string> language) {
  SystemPlatform platform;
  if (language) platform.overrideEnvironment("TRELM_MENU_LANGUAGE", *language);
  TrelmMenuApp app(platform);
  const GuardianClient client;
  MenuStateResolution resolution;
  std::thread([&] {
    const auto input = loadState(
        platform, app.trelmPath, [&] { return client.status(); }, StoppedFacts{},
        app.reconnectInFlight, app.recoverySnapshot);
    resolution = resolveMenuState(input);
  }).join();
  app.applyResolution(resolution);
  app.rebuildMenu();
  std::fputs(menuTreeText(*app.committedMenu()).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("TrelmMenu %s\n", std::string(trelm::cli::kVersion).c_str());
    return 0;
  }
  if (!args.empty() && args[0] == "--open") {
    std::fputs(
        "trelm-tray: this build has no desktop windows yet; --open needs the desktop build\n",
        stderr);
    return 1;
  }
  if (args.empty() || args[0] != "--print-menu") return usage("nothing to do");
  std::optional<std::string> language;
  if (args.size() == 3 && args[1] == "--language") {
    if (!parseMenuLanguageChoice(args[2])) return usage("--language takes en, zh-Hans or system");
    language = std::string(args[2]);
  } else if (args.size() != 1) {
    return usage("unknown arguments");
  }
  return printMenu(language);
}
