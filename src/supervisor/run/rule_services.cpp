#include "supervisor/run/rule_services.h"

#include <filesystem>
#include <memory>

#include "fleetfile/fleetfile.h"
#include "supervisor/lists/refresh.h"
#include "supervisor/run/start_failure.h"

namespace trelm::supervisor::detail {

namespace {

base::Result<config::Config> rereadConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return base::Fail(text.error());
  return config::Parse(*text);
}

}  // namespace

base::Result<route::Router> rebuildRouter(const config::Config& running, bool global,
                                          const Options& options) {
  config::Config current = running;
  if (!options.ConfigPath.empty()) {
    auto reread = rereadConfig(options.ConfigPath);
    if (!reread) return base::Fail(reread.error());
    current = std::move(*reread);
    current.SharedRules = fleetfile::LoadSharedRules(options.ConfigPath);
  }
  const std::filesystem::path data_dir = running.data_dir;
  return rebuildRouterFromFiles(current, data_dir / kChinaDomainFile, data_dir / kChinaCIDR4File,
                                global);
}

std::vector<std::string> currentRules(const config::Config& running,
                                      const std::string& config_path) {
  auto reread = config_path.empty() ? base::Result<config::Config>(running)
                                    : rereadConfig(config_path);
  const config::Config& source = reread ? *reread : running;
  std::vector<std::string> patterns;
  for (const config::Rule& rule : source.rules) {
    patterns.insert(patterns.end(), rule.direct.begin(), rule.direct.end());
    patterns.insert(patterns.end(), rule.proxy.begin(), rule.proxy.end());
  }
  return patterns;
}

runRuleServices startRunRuleServices(const config::Config& running, bool global,
                                     const Options& options,
                                     std::shared_ptr<dialer::Dialer> dialer) {
  auto rebuild = [&running, global, &options] { return rebuildRouter(running, global, options); };
  return {
      .rebuild = rebuild,
      .reload = [rebuild, dialer]() -> base::Status {
        auto router = rebuild();
        if (!router) return base::Fail(router.error());
        dialer->SetRouter(std::make_shared<const route::Router>(std::move(*router)));
        return base::Ok();
      },
      .current_rules = [&running, &options] { return currentRules(running, options.ConfigPath); },
  };
}

}  // namespace trelm::supervisor::detail
