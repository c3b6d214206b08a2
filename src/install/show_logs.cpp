/*
 * Prints a service's logs to the terminal, either once or following them until the program run for
 * it ends. showLogsWith picks the client's files or the journal and reaches the outside through
 * its deps: text made here goes to Write, and a program's output is left to Run. ShowLogs and
 * ShowLogsRedacted differ only in those two functions, so a redaction has to cover both paths.
 */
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
  // The clock is read once and the same moment is handed to the tails below, so both judge a log's
  // age alike.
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
  // There is a front element because the empty list was refused above. Only this file is followed;
  // the other sources are not shown.
  const logSource& newest = sources.front();
  // The header has to be written out before tail starts, since tail prints to the terminal by
  // itself.
  deps.Write(logSourceHeader(newest.Path, newest.ModTime, newest.Stale, now) + "\n");
  if (auto followed = deps.Run("tail", {"-n", lineArg(lines), "-f", newest.Path}); !followed) {
    return base::Fail(base::Errorf("tail -f {}: {}", newest.Path, followed.error()));
  }
  return base::Ok();
}

// Fails both when the program cannot be run and when it exits with an error.
base::Status runInherited(std::string_view program, const std::vector<std::string>& args) {
  base::ProcessSpec spec{.path = std::string(program), .args = args};
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  auto ran = base::RunProcess(base::Context::Background(), std::move(spec));
  if (!ran) return base::Fail(ran.error());
  return ran->Exit();
}

// The flush keeps the order: text left in stdout's buffer could appear after the output of a
// program started next, which writes to the same terminal directly.
void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Lines up to this long reach the redaction whole; a longer one is shown in pieces.
constexpr std::size_t kMaxRedactedLine = std::size_t{1} << 20;

}  // namespace

base::Status showLogsWith(std::string_view service, int lines, bool follow,
                          const showLogsDeps& deps) {
  if (service == kClientService) return showClientLogs(lines, follow, deps);
  // The arguments are kept in one list because the error message repeats the whole command line.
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
                       .Write = writeStdout,
                       .Stat = statLogFile,
                       .Clock = [] { return std::chrono::system_clock::now(); }});
}

base::Status ShowLogsRedacted(std::string_view service, int lines, bool follow,
                              const std::function<std::string(std::string_view line)>& redact) {
  // redact sees each line without its line feed, which is put back afterwards. "a\nb" becomes
  // redact("a"), a line feed and redact("b"), with none added at the end; empty text calls redact
  // not at all. The client log's header passes through here too.
  const auto write_lines = [&redact](std::string_view text) {
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      out += redact(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      out.push_back('\n');
      rest.remove_prefix(nl + 1);
    }
    writeStdout(out);
  };
  const auto run_lines = [&redact](std::string_view program, const std::vector<std::string>& args) -> base::Status {
    base::ProcessSpec spec{.path = std::string(program), .args = args};
    // Each piece is written and flushed by itself, so a quiet followed log does not leave its
    // latest line in the buffer.
    spec.stdout_to = base::Output::Lines([&redact](std::string_view line) { writeStdout(redact(line) + "\n"); },
                                         kMaxRedactedLine);
    spec.stderr_to = base::Output::Inherit();
    auto ran = base::RunProcess(base::Context::Background(), std::move(spec));
    if (!ran) return base::Fail(ran.error());
    return ran->Exit();
  };
  // Both lambdas hold redact by reference, which is enough because showLogsWith returns only after
  // its last use of them.
  return showLogsWith(service, lines, follow,
                      {.Run = run_lines,
                       .Write = write_lines,
                       .Stat = statLogFile,
                       .Clock = [] { return std::chrono::system_clock::now(); }});
}

}  // namespace trelm::install
