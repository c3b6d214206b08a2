#include "deploy/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "serverhost/server_config.h"

namespace trelm::deploy {
namespace {

// The value is an argument to a fixed "%s" format, so percent signs, backslashes and a leading
// dash reach the output as plain data. If the shell cannot be run, the expectation fails here and
// the caller gets an empty string.
std::string PrintedByShell(const std::string& value) {
  auto ran = base::RunProcess(base::Context::Background(),
                              {.path = "/bin/sh", .args = {"-c", "printf %s " + ShellQuote(value)}});
  EXPECT_TRUE(ran.has_value());
  return ran ? ran->output : "";
}

// The fixed values are those a shell would otherwise act on: quotes, expansions, command
// substitutions, blanks, a newline, an option-like word, printf directives and bytes that are not
// valid UTF-8.
TEST(ShellQuoteTest, EveryByteStringComesBackFromTheShellUnchanged) {
  std::vector<std::string> values = {"", "'", "''", "'\\''", "a b\tc\nd", "$(touch /x)", "`id`", "$HOME",
                                     "\\", "\"", "-n", "%s%d", "\xff\xfe", "it's \"quoted\""};
  // A fixed seed gives the same 200 strings on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    // The length is 0 to 39, so the empty string can come up here as well.
    std::string value(random() % 40, '\0');
    // A shell argument cannot hold a NUL byte; every other byte must pass.
    for (char& c : value) c = static_cast<char>(1 + random() % 255);
    values.push_back(value);
  }
  for (const std::string& value : values) EXPECT_EQ(PrintedByShell(value), value) << ShellQuote(value);
}

// Pins the exact text, so a changed space or quote in a command fails here. The order of steps is
// pinned too: PlaceCommand sets its trap before the copy, so a failed copy still removes both
// paths, and it checks the digest of the copy that is later renamed, not of the file it was copied
// from.
TEST(CommandTextTest, Golden) {
  const std::string dir = "/tmp/trelm.deploy.AbC123";
  // Of these fields only the digest shows up by itself in the expected fetch script. The URL is
  // passed separately, and the archive is saved as trelm.tar.gz although the asset has a longer
  // name. The digest can be a short text because nothing is run.
  const releasemanifest::Asset asset{.Platform = "linux/amd64",
                                     .Name = "trelm_linux_amd64.tar.gz",
                                     .SHA256 = "ab12",
                                     .Size = 3};
  // A port of 0 or a blank address leaves its flag out, and " hysteria2 " is trimmed before
  // quoting. A public IPv4 address gives `server link` a --host but gives `server install` no
  // --prefer-host. In the serving script, 20 rounds of 0.5 s make the 10 s wait.
  const struct {
    const char* what;
    std::string got;
    // Quoting nests under sudo: echo 'hi' turns each inner quote into '\'' and then gets its own
    // outer pair, which is why the expected text ends in '\'''.
    std::string want;
  } cases[] = {
      {"sudo off", WrapSudo("id -u", false), "id -u"},
      {"sudo on", WrapSudo("echo 'hi'", true), "sudo sh -c 'echo '\\''hi'\\'''"},
      {"sudo with password", WrapSudoWithPassword("id -u"), "sudo -S -p '' sh -c 'id -u'"},
      {"survey", SurveyCommand(8443),
       "t=\"\"\n"
       "if [ -f /etc/trelm/server.yaml ]; then t=$(sed -n 's/^type:[[:space:]]*//p' /etc/trelm/server.yaml | "
       "head -n1); [ -n \"$t\" ] || t=unknown; fi\n"
       "echo \"existing=$t\"\n"
       "echo \"tcp=$(ss -Hltnp \"sport = :8443\" 2>/dev/null | grep -o 'users:((\"[^\"]*\"' | cut -d'\"' -f2 | "
       "sort -u | paste -sd, -)\"\n"
       "echo \"udp=$(ss -Hlunp \"sport = :8443\" 2>/dev/null | grep -o 'users:((\"[^\"]*\"' | cut -d'\"' -f2 | "
       "sort -u | paste -sd, -)\""},
      {"install, everything",
       InstallCommand({.Protocol = " hysteria2 ", .SNI = "a'b.example", .Port = 8443, .Force = true,
                       .Address = "vps.example.com"}),
       "'/usr/local/bin/trelm' server install --protocol 'hysteria2' --sni 'a'\\''b.example' --port 8443 --force "
       "--prefer-host 'vps.example.com'"},
      {"install, nothing chosen", InstallCommand({.Address = " "}), "'/usr/local/bin/trelm' server install"},
      {"install, IPv4", InstallCommand({.Address = "203.0.113.9"}), "'/usr/local/bin/trelm' server install"},
      {"install, bracketed IPv6", InstallCommand({.Address = "[2001:db8::1]"}),
       "'/usr/local/bin/trelm' server install"},
      {"install, bare alias", InstallCommand({.Address = "myvps"}), "'/usr/local/bin/trelm' server install"},
      {"link, DNS name", LinkCommand("vps.example.com"),
       "'/usr/local/bin/trelm' server link --keep-domain --host 'vps.example.com'"},
      {"link, public IPv4", LinkCommand("203.0.113.9"),
       "'/usr/local/bin/trelm' server link --keep-domain --host '203.0.113.9'"},
      {"link, private IPv4", LinkCommand("192.168.1.9"), "'/usr/local/bin/trelm' server link --keep-domain"},
      {"link, alias", LinkCommand("myvps"), "'/usr/local/bin/trelm' server link --keep-domain"},
      {"private folder", PrivateDirCommand(), "mktemp -d '/tmp/trelm.deploy.XXXXXXXXXX'"},
      {"fetch", FetchCommand("https://dl.example/x/releases/v1.2.3/trelm_linux_amd64.tar.gz", asset, dir),
       "set -e\n"
       "curl -fsSL --retry 2 -o '/tmp/trelm.deploy.AbC123/trelm.tar.gz' "
       "'https://dl.example/x/releases/v1.2.3/trelm_linux_amd64.tar.gz'\n"
       "printf '%s  %s\\n' 'ab12' '/tmp/trelm.deploy.AbC123/trelm.tar.gz' | sha256sum -c - || { rm -f "
       "'/tmp/trelm.deploy.AbC123/trelm.tar.gz'; echo 'trelm: checksum mismatch' >&2; exit 1; }\n"
       "m=$(tar -tzf '/tmp/trelm.deploy.AbC123/trelm.tar.gz' | grep -m1 -E '(^|/)trelm$') || { echo "
       "'trelm: the release archive holds no trelm' >&2; exit 1; }\n"
       "tar -xzf '/tmp/trelm.deploy.AbC123/trelm.tar.gz' -O \"$m\" > '/tmp/trelm.deploy.AbC123/trelm'\n"
       "[ -s '/tmp/trelm.deploy.AbC123/trelm' ] || { echo 'trelm: the release archive holds an empty trelm' >&2; "
       "exit 1; }\n"
       "rm -f '/tmp/trelm.deploy.AbC123/trelm.tar.gz'"},
      {"place, uploaded", PlaceCommand(dir, "ab12"),
       "set -e\n"
       "d='/tmp/trelm.deploy.AbC123'; n='/usr/local/bin/.trelm.deploy.new'\n"
       "trap 'rm -rf \"$d\" \"$n\"' EXIT\n"
       "cp \"$d/trelm\" \"$n\"\n"
       "printf '%s  %s\\n' 'ab12' \"$n\" | sha256sum -c - >/dev/null || { echo 'trelm: checksum mismatch of the "
       "uploaded binary' >&2; exit 1; }\n"
       "chmod 0755 \"$n\"\n"
       "mv -f \"$n\" '/usr/local/bin/trelm'"},
      {"place, fetched by the host", PlaceCommand(dir, ""),
       "set -e\n"
       "d='/tmp/trelm.deploy.AbC123'; n='/usr/local/bin/.trelm.deploy.new'\n"
       "trap 'rm -rf \"$d\" \"$n\"' EXIT\n"
       "cp \"$d/trelm\" \"$n\"\n"
       "chmod 0755 \"$n\"\n"
       "mv -f \"$n\" '/usr/local/bin/trelm'"},
      {"firewall", FirewallCommand(443),
       "if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | head -n1 | grep -qw active; then\n"
       "  ufw allow 443/tcp >/dev/null || true\n"
       "  ufw allow 443/udp >/dev/null || true\n"
       "  echo 'trelm: ufw now allows 443/tcp and 443/udp'\n"
       "fi"},
      {"start", StartCommand(false), "'/usr/local/bin/trelm' server start"},
      {"start, reused", StartCommand(true),
       "systemctl is-active --quiet trelm-server || '/usr/local/bin/trelm' server start"},
      {"clean-up", CleanupCommand(dir), "rm -rf '/tmp/trelm.deploy.AbC123'"},
      {"serving", ServingCommand(8443),
       "i=0\n"
       "while [ \"$i\" -lt 20 ]; do\n"
       "  if systemctl is-active --quiet trelm-server; then\n"
       "    [ -n \"$(ss -Hltnup \"sport = :8443\" 2>/dev/null)\" ] && exit 0\n"
       "    w='nothing listens on port 8443'\n"
       "  else\n"
       "    w='trelm-server is not active'\n"
       "  fi\n"
       "  i=$((i + 1)); sleep 0.5\n"
       "done\n"
       "echo \"$w\"; exit 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The firewall script prints its line only for an active ufw.
TEST(FirewallCommandTest, OpensThePortOnlyWhenUfwIsActive) {
  // "inactive" contains "active", so this pair shows that the script's grep needs -w to match
  // whole words only.
  const char* const kStatuses[] = {"Status: active", "Status: inactive"};
  for (const char* status : kStatuses) {
    // mkdtemp writes the final name into this array, so it must be writable and is made afresh in
    // each round.
    char dir_template[] = "/tmp/trelmufwXXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string ufw = dir + "/ufw";
    // Writes an executable ufw that prints the chosen status for `ufw status` and exits 0 for any
    // arguments, so the `ufw allow` calls succeed without touching a real firewall.
    auto wrote = base::RunProcess(
        base::Context::Background(),
        {.path = "/bin/sh",
         .args = {"-c", "printf '#!/bin/sh\\n[ \"$1\" = status ] && echo \"%s\"; exit 0\\n' " + ShellQuote(status) +
                            " > " + ShellQuote(ufw) + " && chmod +x " + ShellQuote(ufw)}});
    ASSERT_TRUE(wrote && wrote->Success());
    // The temporary folder comes first in PATH, so the script finds this ufw before an installed
    // one; the other two folders supply head and grep.
    auto ran = base::RunProcess(base::Context::Background(),
                                {.path = "/bin/sh",
                                 .args = {"-c", FirewallCommand(8443)},
                                 .env_add = {"PATH=" + dir + ":/usr/bin:/bin"}});
    ASSERT_TRUE(ran && ran->Success());
    const bool active = std::string_view(status) == "Status: active";
    // The inactive case must also exit 0, as asserted above: a shell `if` whose condition fails
    // and that has no else branch returns success.
    EXPECT_EQ(ran->output, active ? "trelm: ufw now allows 8443/tcp and 8443/udp\n" : "") << status;
    std::filesystem::remove_all(dir);
  }
}

// Unlike PrintedByShell, this returns the whole result, so callers can also check the exit status
// and the error output.
base::ProcessResult Shell(const std::string& script) {
  auto ran = base::RunProcess(base::Context::Background(), {.path = "/bin/sh", .args = {"-c", script}});
  EXPECT_TRUE(ran.has_value());
  return ran ? *ran : base::ProcessResult{};
}

// The port read from records written as the server host writes them.
TEST(KeptPortCommandTest, ReadsThePortTheServerListensOn) {
  char dir_template[] = "/tmp/trelmkeptXXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string config = std::string(dir_template) + "/server.yaml";
  // A record without a port must read as 443. For brook the port comes from the listen address,
  // and "[::]:7000" must give 7000 although the address itself contains colons.
  const struct {
    const char* what;
    serverhost::serverConfig record;
    const char* port;
  } cases[] = {
      {"reality on its own port", {.Type = "reality", .SNI = "a.example", .Port = 8443, .Link = "trelm://m"}, "8443\n"},
      {"reality on the default port", {.Type = "reality", .Link = "trelm://m"}, "443\n"},
      {"hysteria2", {.Type = "hysteria2", .Port = 20443, .Link = "trelm://h"}, "20443\n"},
      {"brook on all addresses", {.Type = "brook", .Listen = ":9999", .Password = "p"}, "9999\n"},
      {"brook on one address", {.Type = "brook", .Listen = "0.0.0.0:9000", .Password = "p"}, "9000\n"},
      {"brook on IPv6", {.Type = "brook", .Listen = "[::]:7000", .Password = "p"}, "7000\n"},
  };
  for (const auto& c : cases) {
    // Each round replaces the same file, using the server host's own encoder, so a change in the
    // written format that the shell text cannot read fails here.
    ASSERT_TRUE(base::WriteFileAtomic(config, serverhost::encodeServerConfig(c.record)).has_value());
    const base::ProcessResult ran = Shell(KeptPortCommand(config));
    EXPECT_TRUE(ran.Success()) << c.what;
    EXPECT_EQ(ran.output, c.port) << c.what << "\n" << serverhost::encodeServerConfig(c.record);
  }
  // With the file gone the command has to fail; printing the default 443 would pass a missing
  // configuration off as a known port.
  std::filesystem::remove(config);
  EXPECT_FALSE(Shell(KeptPortCommand(config)).Success());
  std::filesystem::remove_all(dir_template);
}

// The host's own download, run here against a release folder read through file://.
class FetchCommandTest : public ::testing::Test {
 protected:
  // Gives each test its own pair of folders. The second carries the prefix of a real private
  // folder, with six random characters instead of ten.
  void SetUp() override {
    char site_template[] = "/tmp/trelmsiteXXXXXX";
    char dir_template[] = "/tmp/trelm.deploy.XXXXXX";
    ASSERT_NE(::mkdtemp(site_template), nullptr);
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    site_ = site_template;
    dir_ = dir_template;
  }
  void TearDown() override {
    std::filesystem::remove_all(site_);
    std::filesystem::remove_all(dir_);
  }

  // A release archive whose members are made by `make_members` in a scratch folder.
  releasemanifest::Asset Publish(const std::string& make_members, const std::string& members) {
    const std::string release = site_ + "/releases/v1.0.0";
    // Under set -e a failing step before the final pipeline ends the script. `members` is left
    // unquoted on purpose, so that "trelm README" becomes two tar arguments. The last pipeline
    // prints the archive's digest, which becomes the script's only expected output.
    const base::ProcessResult made =
        Shell("set -e; mkdir -p " + ShellQuote(release) + " " + ShellQuote(site_ + "/src") + "; cd " +
              ShellQuote(site_ + "/src") + "; " + make_members + "; tar -czf " +
              ShellQuote(release + "/trelm.tar.gz") + " " + members + "; sha256sum " +
              ShellQuote(release + "/trelm.tar.gz") + " | cut -d' ' -f1");
    EXPECT_TRUE(made.Success()) << made.error_output;
    // A SHA-256 digest is 64 hex digits, so the cut drops the newline after it.
    return {.Platform = "linux/amd64",
            .Name = "trelm.tar.gz",
            .SHA256 = std::string(made.output.substr(0, 64)),
            .Size = 0};
  }

  // Root of the local release site; Publish writes the sources and the archive below it.
  std::string site_;
  // Plays the private folder of a deployment, where FetchCommand leaves its files.
  std::string dir_;
};

TEST_F(FetchCommandTest, TakesTheFirstMemberWhoseBaseNameIsTrelm) {
  // The second case lists README first and puts "./" before the names. In the third, tar lists the
  // folder as "bin/trelm.d/", which the pattern (^|/)trelm$ does not match, while "bin/trelm"
  // does.
  const struct {
    const char* members;
    const char* make;
  } cases[] = {
      {"trelm README", "printf binary > trelm; echo doc > README"},
      {"./README ./trelm", "printf binary > trelm; echo doc > README"},
      {"bin", "mkdir -p bin/trelm.d; printf binary > bin/trelm"},
  };
  for (const auto& c : cases) {
    const releasemanifest::Asset asset = Publish(c.make, c.members);
    const base::ProcessResult ran = Shell(FetchCommand(fmt::format("file://{}/releases/v1.0.0/trelm.tar.gz", site_), asset, dir_));
    ASSERT_TRUE(ran.Success()) << c.members << ": " << ran.error_output;
    EXPECT_EQ(Shell("cat " + ShellQuote(UploadPath(dir_))).output, "binary") << c.members;
    // The archive is deleted by the script's last line, so only the program stays in the folder.
    EXPECT_FALSE(std::filesystem::exists(ArchivePath(dir_))) << c.members;
  }
}

TEST_F(FetchCommandTest, RefusesAnArchiveThatIsNotTheManifestsOrHoldsNoTrelm) {
  releasemanifest::Asset asset = Publish("printf binary > trelm", "trelm");
  // Changes the first hex digit to one that surely differs: '0' becomes '1' and anything else
  // becomes '0'.
  asset.SHA256[0] = asset.SHA256[0] == '0' ? '1' : '0';
  base::ProcessResult ran = Shell(FetchCommand(fmt::format("file://{}/releases/v1.0.0/trelm.tar.gz", site_), asset, dir_));
  EXPECT_FALSE(ran.Success());
  EXPECT_NE(ran.error_output.find("trelm: checksum mismatch"), std::string::npos) << ran.error_output;
  EXPECT_FALSE(std::filesystem::exists(ArchivePath(dir_)));
  // The digest is checked before anything is unpacked, so a refused archive must leave no program
  // behind.
  EXPECT_FALSE(std::filesystem::exists(UploadPath(dir_)));

  // Here the digest is right, so the script gets as far as the member search. "trelm.d/",
  // "trelm.d/other" and "trelm.d/trelmx" all come close to the name without ending in a path part
  // that is exactly trelm.
  asset = Publish("mkdir -p trelm.d; printf binary > trelm.d/other; ln -s other trelm.d/trelmx", "trelm.d");
  ran = Shell(FetchCommand(fmt::format("file://{}/releases/v1.0.0/trelm.tar.gz", site_), asset, dir_));
  EXPECT_FALSE(ran.Success());
  EXPECT_NE(ran.error_output.find("holds no trelm"), std::string::npos) << ran.error_output;
}

}  // namespace
}  // namespace trelm::deploy
