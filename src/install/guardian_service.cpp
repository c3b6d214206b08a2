/*
 * Builds the arguments that start the Guardian and, for Windows, joins them into one command line;
 * both come from the same spec, so they differ only in log path and quoting. A restart fails as
 * Linux-only, while the two preparation steps succeed without doing anything.
 */
#include "install/guardian_service.h"

#include "base/strings.h"
#include "install/guardian_unit.h"

namespace trelm::install {
namespace {

constexpr std::string_view kUnixErrLog = "/var/log/trelm-guard.err.log";
constexpr std::string_view kWindowsErrLog = "C:\\ProgramData\\trelm\\trelm-guard.err.log";

std::string windowsQuoted(const std::string& arg) {
  // An empty argument is quoted too, since bare it would vanish between two spaces. A path such as
  // C:\Program Files\trelm.exe is wrapped for its space, while --config stays bare.
  if (!arg.empty() && arg.find_first_of(" \t") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}

}  // namespace

std::vector<std::string> guardianServiceSpec::args() const {
  std::vector<std::string> out = {Executable, "guardian", "--config", ConfigPath};
  // Keeps the flag from appearing without a value; neither builder below sets it.
  if (!ListenDNS.empty()) {
    out.push_back("--listen-dns");
    out.push_back(ListenDNS);
  }
  out.push_back("--log-file");
  out.push_back(std::string(Windows ? kWindowsErrLog : kUnixErrLog));
  return out;
}

std::string GuardianServiceExecutable() { return GuardianExecutable(); }

std::vector<std::string> GuardianCommandArgs(std::string_view executable,
                                             std::string_view config_path) {
  return guardianServiceSpec{.Executable = std::string(executable),
                             .ConfigPath = std::string(config_path)}
      .args();
}

std::string WindowsGuardianCommandLine(std::string_view executable, std::string_view config_path) {
  const auto args = guardianServiceSpec{.Executable = std::string(executable),
                                        .ConfigPath = std::string(config_path),
                                        .Windows = true}
                        .args();
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  // Quoting must come before joining, when a space inside an argument can still be told from a
  // separator.
  for (const auto& arg : args) quoted.push_back(windowsQuoted(arg));
  return base::JoinStrings(quoted, " ");
}

base::Status RestartGuardian(const base::Context&) {
  return base::Fail(base::Error("restarting the Guardian service is linux-only"));
}

base::Status EnsureEarlyBootFirewallUnit() { return base::Ok(); }

base::Status EnsureGuardianRollbackCheck() { return base::Ok(); }

}  // namespace trelm::install
