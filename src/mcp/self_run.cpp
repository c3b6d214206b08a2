/*
 * Runs this program as a child process and turns its output and its end into one JSONCommandOut.
 * The path in SelfRun is resolved before the run; runTRELMJSONCommand starts the child under the
 * time limit, waits for it, and passes the captured bytes and any failure text to Judge. Judge
 * then chooses between a JSON record and a plain-text error.
 */
#include "mcp/self_run.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/executable.h"

namespace trelm::mcp {
namespace {

base::Result<std::string> WorkingDirectory() {
  char buffer[PATH_MAX];
  // Fails, for example, when the path does not fit in PATH_MAX bytes or the directory has been
  // removed.
  if (::getcwd(buffer, sizeof buffer) == nullptr) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "getwd"));
  }
  return std::string(buffer);
}

std::vector<std::string> CommandLine(std::string executable, const std::vector<std::string>& args) {
  std::vector<std::string> command{std::move(executable)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// The judgement of the captured bytes once the child has ended; `outcome` is empty when it
// ended successfully.
void Judge(std::string_view captured, const std::string& outcome, JSONCommandOut& out) {
  const std::string_view trimmed = base::TrimSpace(captured);
  // Empty output is kept out of this branch, so a silent child is judged by how it ended.
  if (auto doc = base::json::Parse(trimmed); doc && !trimmed.empty()) {
    if (!doc->is_object()) {
      // This error takes precedence over the outcome: a child that prints "text" and exits with 2
      // is reported only for the string, not for its exit status.
      out.error = "json: cannot unmarshal " + base::json::detail::KindName(*doc) +
                  " into an object";
      out.hint = std::string(kCLIHint);
      return;
    }
    // An object counts as success unless its own boolean "ok" says otherwise; {"ok":"yes"} is not
    // a boolean and stays true. A failed ending overrides both, but the JSON is kept beside the
    // error.
    out.ok = true;
    const auto own = doc->find("ok");
    if (own != doc->end() && own->is_boolean()) out.ok = own->get<bool>();
    out.json = std::get<base::json::Object>(base::json::FromNlohmann(*doc).data());
    if (!outcome.empty()) {
      out.ok = false;
      out.error = outcome;
    }
    return;
  }
  out.ok = false;
  out.hint = std::string(kCLIHint);
  // The outer trim removes the newline left in front when nothing was printed, so exit 4 without
  // output gives just "exit status 4".
  out.error = outcome.empty()
                  ? std::string(trimmed)
                  : std::string(base::TrimSpace(std::string(trimmed) + "\n" + outcome));
}

}  // namespace

base::Result<std::string> AbsoluteExecutable(const std::optional<std::string>& started,
                                             const base::Result<std::string>& cwd) {
  if (!started || started->empty()) {
    return base::Fail(base::Error("cannot find executable path"));
  }
  if (started->front() == '/') return *started;
  // Looked at only after the absolute case, so an unknown working directory does not matter to a
  // path that does not need it.
  if (!cwd) return base::Fail(cwd.error());
  std::string_view relative = *started;
  if (relative.starts_with("./")) relative.remove_prefix(2);
  std::string joined = *cwd;
  // With the root as working directory no second slash is added: "/" and "build/trelm" give
  // "/build/trelm".
  if (joined.empty() || joined.back() != '/') joined += '/';
  return joined + std::string(relative);
}

base::Result<std::string> ExecutablePath() {
  return AbsoluteExecutable(platform::StartedExecutable(), WorkingDirectory());
}

JSONCommandOut runTRELMJSONCommand(const base::Context& ctx, const SelfRun& run,
                                   const std::vector<std::string>& args) {
  JSONCommandOut out;
  if (!run.executable) {
    // No path is known, so the bare program name stands in and the record still shows the
    // arguments asked for.
    out.command = CommandLine("trelm", args);
    out.error = run.executable.error().message();
    out.hint = std::string(kInstalledHint);
    return out;
  }
  out.command = CommandLine(*run.executable, args);
  auto [limited, cancel] = base::WithTimeout(ctx, run.limit);
  base::ProcessSpec spec{.path = *run.executable, .args = args};
  spec.Combined();
  spec.new_process_group = true;
  spec.die_with_parent = true;
  auto child = base::Process::Start(limited, std::move(spec));
  if (!child) {
    cancel();
    // Nothing was captured, so Judge takes its text branch and the start failure becomes the whole
    // error.
    Judge("", child.error().message(), out);
    return out;
  }
  const base::ProcessResult result = (*child)->Wait();
  cancel();
  std::string outcome;
  if (auto exit = result.Exit(); !exit) {
    outcome = exit.error().message();
    if (result.context_ended) {
      outcome += fmt::format(" (stopped after {}s)",
                             std::chrono::duration_cast<std::chrono::seconds>(run.limit).count());
    }
  }
  Judge(result.output, outcome, out);
  return out;
}

}  // namespace trelm::mcp
