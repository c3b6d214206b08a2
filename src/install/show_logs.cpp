#include "install/show_logs.h"

#include <cstdio>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "install/service_logs.h"

namespace trelm::install {
namespace {

std::string lineArg(int lines) { return std::to_string(lines > 0 ? lines : kDefaultLogLines); }

base::Status showClientLogs(int lines, bool follow, const showLogsDeps& deps) {
  const wallTime now = deps.Clock();
  const auto sources = clientLogSources(deps.Stat, now);
  if (sources.empty()) return base::Fail(base::Error("未找到 trelm 日志文件;服务可能尚未启动"));
  if (!follow) {
    auto text = tailClientLogFiles(lines > 0 ? lines : kDefaultLogLines, deps.Stat,
                                   [now] { return now; });
    if (!text) return base::Fail(text.error());
    deps.Write(*text);
    return base::Ok();
  }
  const logSource& newest = sources.front();
  deps.Write(logSourceHeader(newest.Path, newest.ModTime, newest.Stale, now) + "\n");
  if (auto followed = deps.Run("tail", {"-n", lineArg(lines), "-f", newest.Path}); !followed) {
    return base::Fail(base::Errorf("tail -f {}: {}", newest.Path, followed.error()));
  }
  return base::Ok();
}

base::Status runInherited(std::string_view program, const std::vector<std::string>& args) {
  base::ProcessSpec spec{.path = std::string(program), .args = args};
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  auto ran = base::RunProcess(base::Context::Background(), std::move(spec));
  if (!ran) return base::Fail(ran.error());
  return ran->Exit();
}

}  // namespace

base::Status showLogsWith(std::string_view service, int lines, bool follow,
                          const showLogsDeps& deps) {
  if (service == kClientService) return showClientLogs(lines, follow, deps);
  std::vector<std::string> args = {"-u", std::string(service), "--no-pager", "-n",
                                   lineArg(lines)};
  if (follow) args.emplace_back("-f");
  if (auto shown = deps.Run("journalctl", args); !shown) {
    return base::Fail(
        base::Errorf("journalctl {}: {}", base::JoinStrings(args, " "), shown.error()));
  }
  return base::Ok();
}

base::Status ShowLogs(std::string_view service, int lines, bool follow) {
  return showLogsWith(service, lines, follow,
                      {.Run = runInherited,
                       .Write =
                           [](std::string_view text) {
                             std::fwrite(text.data(), 1, text.size(), stdout);
                             std::fflush(stdout);
                           },
                       .Stat = statLogFile,
                       .Clock = [] { return std::chrono::system_clock::now(); }});
}

}  // namespace trelm::install
