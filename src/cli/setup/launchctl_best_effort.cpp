/*
 * Removes launchd jobs as far as it can and reports what stayed behind, without ever failing its
 * caller. runLaunchctlBestEffort runs a command and, if a bootout of a gui target fails, tries it
 * again through asuser. Exit codes travel inside the error: withExitCode attaches one and
 * commandExitCode reads it back, which is how a job that was not loaded is told from a real
 * failure. waitForLaunchdTargetsGone can then poll until the targets have disappeared.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/setup/uninstall_plan.h"

namespace trelm::cli {
namespace {

struct exitCodeDetail {
  // -1 stands for no known exit code, the same value commandExitCode gives for an error without
  // this detail, so it cannot be mistaken for the 3 checked below.
  int code = -1;
};

// Searches all the words because the position differs: second in the plain command, fifth in the
// asuser retry.
bool isBootout(const std::vector<std::string>& words) {
  return std::ranges::find(words, "bootout") != words.end();
}

// launchctl answers 3 to the bootout of a job it does not have: nothing was there to remove.
bool notLoaded(const std::vector<std::string>& words, const base::Status& st) {
  return !st && commandExitCode(st.error()) == 3 && isBootout(words);
}

bool allDigits(std::string_view text) {
  // Empty text is refused explicitly, since all_of is true for it. The unsigned char parameter
  // matters: isdigit is undefined for negative values.
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

base::Error withExitCode(base::Error err, int code) {
  err.WithDetail(exitCodeDetail{code});
  return err;
}

int commandExitCode(const base::Error& err) {
  const exitCodeDetail* detail = base::As<exitCodeDetail>(err);
  return detail ? detail->code : -1;
}

// For example {launchctl, bootout, gui/501/job} becomes {launchctl, asuser, 501, launchctl,
// bootout, gui/501/job}. There is no retry for "gui/501" or "gui/501/", which name no job, nor for
// an id that is empty or not all digits.
std::optional<std::vector<std::string>> asuserBootoutFallback(
    const std::vector<std::string>& words) {
  if (words.size() != 3 || words[1] != "bootout") return std::nullopt;
  std::string_view target = words[2];
  if (!target.starts_with("gui/")) return std::nullopt;
  target.remove_prefix(4);
  const std::size_t slash = target.find('/');
  if (slash == std::string_view::npos || slash + 1 == target.size()) return std::nullopt;
  const std::string_view uid = target.substr(0, slash);
  if (!allDigits(uid)) return std::nullopt;
  return std::vector<std::string>{words[0], "asuser", std::string(uid), "launchctl", "bootout",
                                  words[2]};
}

void runLaunchctlBestEffort(const commandRunner& run, const std::vector<std::string>& words,
                            std::ostream& out) {
  base::Status first = run(words);
  if (first || notLoaded(words, first)) return;
  const std::string line = fmt::format("{}", fmt::join(words, " "));
  auto retry = asuserBootoutFallback(words);
  // Without a second form to try, the first failure is printed and the caller carries on.
  if (!retry) {
    out << fmt::format("! {}: {}\n", line, first.error().message());
    return;
  }
  base::Status second = run(*retry);
  if (second || notLoaded(*retry, second)) return;
  // Shows both errors, as the retry may have failed for another reason than the first try.
  out << fmt::format("! {}: {} (retried {}: {})\n", line, first.error().message(),
                     fmt::join(*retry, " "), second.error().message());
}

void waitForLaunchdTargetsGone(const commandRunner& run, const std::vector<std::string>& targets,
                               const std::function<void(std::chrono::milliseconds)>& pause,
                               std::ostream& out) {
  constexpr int kAsks = 20;
  constexpr std::chrono::milliseconds kApart{150};
  for (const std::string& target : targets) {
    bool gone = false;
    for (int ask = 0; ask < kAsks && !gone; ++ask) {
      // No pause before the first ask, so a target that is already gone costs no waiting. Twenty
      // asks mean 19 pauses of 150 ms, 2.85 s per target; the "3s" in the message is a literal and
      // has to follow these constants.
      if (ask > 0) pause(kApart);
      // A print that fails is taken to mean that launchd no longer has the target.
      gone = !run({"launchctl", "print", target});
    }
    if (!gone) {
      out << fmt::format(
          "! {} is still loaded in launchd (waited about {}) — it has KeepAlive set, so it may "
          "restart a binary that has already been deleted; logging out once clears it\n",
          target, "3s");
    }
  }
}

}  // namespace trelm::cli
