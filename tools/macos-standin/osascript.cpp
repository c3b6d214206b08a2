/*
 * Splits the one accepted script shape into command and prompt, then runs the command with sh,
 * directly for root and otherwise through "sudo -n", which fails instead of asking for a password.
 * The script is parsed before the mode file is read, so a malformed one is a syntax error in every
 * mode. The prompt is required but not shown.
 */
#include "osascript.h"

#include <unistd.h>

#include <cstdio>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

// An AppleScript string literal at `at`: backslash escapes the next character.
std::optional<std::string> Literal(std::string_view s, std::size_t& at) {
  // `at` must stand on the opening quote; on success it is left just past the closing one, where
  // the next Expect continues.
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < s.size(); ++at) {
    // The escaped character is taken as it stands: \" gives a quote, and \n gives a plain n.
    if (s[at] == '\\' && at + 1 < s.size()) {
      out += s[++at];
    } else if (s[at] == '"') {
      ++at;
      return out;
    } else {
      out += s[at];
    }
  }
  return std::nullopt;
}

bool Expect(std::string_view s, std::size_t& at, std::string_view word) {
  if (s.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

std::string Mode() {
  // A mode file that cannot be read gives an empty mode, and the command runs normally.
  auto text = base::ReadFileLimited(StandinStateDir() + "/" + kOsascriptModeFile, 64);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

std::optional<AdminScript> ParseAdminScript(std::string_view script) {
  std::size_t at = 0;
  if (!Expect(script, at, "do shell script ")) return std::nullopt;
  auto command = Literal(script, at);
  if (!command || !Expect(script, at, " with administrator privileges with prompt ")) return std::nullopt;
  auto prompt = Literal(script, at);
  // Text left after the prompt, such as a concatenation, refuses the script.
  if (!prompt || at != script.size()) return std::nullopt;
  return AdminScript{.command = std::move(*command), .prompt = std::move(*prompt)};
}

int Osascript(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-e") {
    std::fprintf(stderr, "usage: osascript -e SCRIPT\n");
    return 1;
  }
  auto script = ParseAdminScript(args[1]);
  if (!script) {
    std::fprintf(stderr, "0:0: syntax error: this stand-in runs only do shell script with administrator privileges (-2741)\n");
    return 1;
  }
  const std::string mode = Mode();
  if (mode == "cancel") {
    std::fprintf(stderr, "0:%zu: execution error: User canceled. (-128)\n", args[1].size());
    return 1;
  }
  if (mode == "hang") {
    // pause returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  // Root is granted the rights without a word, as sudo would grant them.
  base::ProcessSpec spec = ::geteuid() == 0
                               ? base::ProcessSpec{.path = "/bin/sh", .args = {"-c", script->command}}
                               : base::ProcessSpec{.path = "/usr/bin/sudo", .args = {"-n", "/bin/sh", "-c", script->command}};
  spec.Combined();
  auto run = base::RunProcess(base::Context::Background(), std::move(spec));
  // This covers a process that could not be run; a command that ran and failed is reported below
  // with its own exit code.
  if (!run) {
    std::fprintf(stderr, "0:0: execution error: %s (1)\n", run.error().message().c_str());
    return 1;
  }
  const std::string_view output = base::TrimSpace(run->output);
  if (!run->Success()) {
    std::fprintf(stderr, "0:%zu: execution error: %.*s (%d)\n", args[1].size(), static_cast<int>(output.size()),
                 output.data(), run->exit_code);
    return 1;
  }
  std::printf("%.*s\n", static_cast<int>(output.size()), output.data());
  return 0;
}

}  // namespace trelm::standin
