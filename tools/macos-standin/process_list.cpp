/*
 * Answers pgrep, scutil and sw_vers command lines on Linux in the form their macOS callers expect.
 * Each entry point compares its arguments with the exact forms it knows, prints the answer to
 * stdout and returns the exit status; other forms get a usage line and status 2. Pgrep runs the
 * Linux pgrep and filters its output, while the DNS answer is built from the resolver file. The
 * remaining answers prefer a fixture file, read again on each call, so writing that file changes
 * the next answer.
 */
#include "process_list.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "networksetup.h"
#include "scutil_dns.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

constexpr auto kPgrepTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxResolvConf = 64 << 10;

constexpr std::string_view kNoProxy =
    "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
    "  FTPPassive : 1\n}\n";
constexpr std::string_view kNoServices =
    "Available network connection services in the current set (*=enabled):\n";
// The release this stand-in plays unless its state says otherwise.
constexpr std::string_view kProductVersion = "15.1\n";

// The fallback is used when the file cannot be read, not when its text is empty. The text goes out
// byte for byte with no newline added, so a fixture has to bring its own.
int PrintFixture(std::string_view name, std::string_view fallback) {
  auto text = base::ReadFile((std::filesystem::path(StandinStateDir()) / name).string());
  const std::string out = text ? *text : std::string(fallback);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The value of PRETTY_HOSTNAME in /etc/machine-info, quotes removed; empty when unset.
std::string PrettyHostName() {
  auto text = base::ReadFile(std::string(kMachineInfo));
  if (!text) return "";
  for (auto line : base::Split(*text, "\n")) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = base::TrimSpace(line.substr(kKey.size()));
    // The size check keeps a single quote character from counting as both the opening and the
    // closing one. "Build Box" in quotes loses them; a value with unmatched quotes stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return "";
}

// The fixture wins over the machine's own name. A pretty name that is set but empty counts as not
// set.
int ComputerName() {
  if (auto fixture = base::ReadFile((std::filesystem::path(StandinStateDir()) / kScutilComputerNameFixture).string())) {
    std::fwrite(fixture->data(), 1, fixture->size(), stdout);
    return 0;
  }
  const std::string pretty = PrettyHostName();
  if (pretty.empty()) {
    std::fprintf(stderr, "ComputerName: not set\n");
    return 1;
  }
  std::printf("%s\n", pretty.c_str());
  return 0;
}

}  // namespace

int Pgrep(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-fl") {
    std::fprintf(stderr, "usage: pgrep -fl pattern\n");
    return 2;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPgrepTimeout);
  base::ProcessSpec spec;
  spec.path = "pgrep";
  // The "--" lets a pattern that begins with a dash reach pgrep as a pattern, not as an option.
  spec.args = {"-a", "-f", "--", args[1]};
  spec.stderr_to = base::Output::Discard();
  auto result = base::RunProcess(ctx, std::move(spec));
  cancel();
  // Status 3 keeps a search that could not be run apart from 1, which means that nothing matched.
  if (!result) return 3;
  // This stand-in's own command line holds the pattern too.
  const std::string self = std::to_string(::getpid()) + " ";
  bool any = false;
  for (auto line : base::Split(result->output, "\n")) {
    // The space at the end of self matters: with pid 12, "12 " leaves out this process but not
    // "123 ...".
    if (line.empty() || line.starts_with(self)) continue;
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    any = true;
  }
  // The status follows the lines printed, not the child's own status, since the child may have
  // matched nothing but this process.
  return any ? 0 : 1;
}

int Scutil(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--proxy") return PrintFixture(kScutilProxyFixture, kNoProxy);
  if (args.size() == 2 && args[0] == "--nc" && args[1] == "list") {
    return PrintFixture(kScutilNcListFixture, kNoServices);
  }
  if (args.size() == 1 && args[0] == "--dns") {
    // A machine without a resolver file has no resolvers, as a Mac without a network.
    const std::string dns = ScutilDNS(base::ReadFileLimited(ResolvConfPath(), kMaxResolvConf).value_or(""));
    std::fwrite(dns.data(), 1, dns.size(), stdout);
    return 0;
  }
  if (args.size() == 2 && args[0] == "--get" && args[1] == "ComputerName") return ComputerName();
  std::fprintf(stderr, "usage: scutil --proxy | --dns | --nc list | --get ComputerName\n");
  return 2;
}

int SwVers(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-productVersion") return PrintFixture(kSwVersFixture, kProductVersion);
  std::fprintf(stderr, "usage: sw_vers -productVersion\n");
  return 2;
}

}  // namespace trelm::standin
