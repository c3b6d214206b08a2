// The command line as a person meets it: the real `trelm`, its words and refusals, and what it
// says about a Guardian that is not running, one that hangs, one that cannot bring protection
// up, and one that protects. The Guardian cases run inside a client namespace of their own (its
// system folders private, launchd the macOS stand-in's), with a real Shadowsocks server, DNS
// server and health-probe server on the other side of its only link, under a capture on that
// link.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::NetNamespace;

constexpr char kSecret[] = "command-line-secret";
constexpr char kOwner[] = "daemon";
constexpr int kOwnerUID = 1;
constexpr char kGuardianSocket[] = "/var/run/trelm/guardian.sock";
constexpr char kNextSteps[] =
    "Run sudo trelm doctor; if it stays silent, restart it: sudo launchctl kickstart -k "
    "system/com.orvane.trelm.guard";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

Ran RunSpec(base::ProcessSpec spec, std::chrono::seconds limit = 120s) {
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto ran = base::RunProcess(ctx, std::move(spec));
  cancel();
  Ran out;
  out.took = std::chrono::steady_clock::now() - start;
  if (!ran) {
    out.err = ran.error().message();
    return out;
  }
  out.code = ran->exit_code;
  out.out = ran->output;
  out.err = ran->error_output;
  return out;
}

// A logger line is "2026/12/16 19:33:01 message": the message, checked to follow a date.
// What the owner's `up`, `down` and `reconnect` print first: the diagnostics archive after them
// needs root.
std::string ArchiveNote(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "up" || args[0] == "down" || args[0] == "reconnect")) {
    return "(diagnostics archive skipped: it needs sudo trelm " + args[0] + ")\n";
  }
  return "";
}

std::string Logged(const std::string& err) {
  constexpr std::size_t kStamp = std::string_view("2026/12/16 19:33:01 ").size();
  if (err.size() < kStamp || err[4] != '/' || err[13] != ':') return "(not a logger line) " + err;
  return err.substr(kStamp);
}

// Whether `line` is `pattern` with each "{}" standing for any run of characters.
bool LineMatches(std::string_view line, std::string_view pattern) {
  const std::vector<std::string_view> pieces = base::Split(pattern, "{}");
  if (pieces.size() == 1) return line == pattern;
  if (!line.starts_with(pieces.front()) || !line.ends_with(pieces.back())) return false;
  std::size_t pos = pieces.front().size();
  const std::size_t end = line.size() - pieces.back().size();
  if (end < pos) return false;
  for (std::size_t p = 1; p + 1 < pieces.size(); ++p) {
    const auto found = line.find(pieces[p], pos);
    if (found == std::string_view::npos || found + pieces[p].size() > end) return false;
    pos = found + pieces[p].size();
  }
  return true;
}

// The text against a golden file whose "{}" stand for the figures that change from run to
// run and "{server}" for the proxy server's address; empty when every line matches.
std::string TemplateMismatch(const std::string& text, std::string expected, const std::string& server) {
  for (std::size_t at; (at = expected.find("{server}")) != std::string::npos;) {
    expected.replace(at, std::string_view("{server}").size(), server);
  }
  const std::vector<std::string_view> lines = base::Split(text, "\n");
  const std::vector<std::string_view> patterns = base::Split(expected, "\n");
  if (lines.size() != patterns.size()) {
    return fmt::format("{} lines where {} were expected", lines.size(), patterns.size());
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!LineMatches(lines[i], patterns[i])) {
      return fmt::format("line {}: {} does not match {}", i + 1, base::Quote(lines[i]),
                         base::Quote(patterns[i]));
    }
  }
  return "";
}

Ran Trelm(std::vector<std::string> args) {
  return RunSpec(base::ProcessSpec{.path = TRELM_EXE_PATH, .args = std::move(args)}, 30s);
}

std::string HelpGolden(const std::string& file) {
  return base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/cli/testdata/help/" + file)
      .value_or("(no golden " + file + ")");
}

// The words of the command line, as typed: what reaches an action, what is refused and how.
TEST(CommandLineWords, WhatEachWordDoesAndSays) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // the message, without the logger's date
    bool logged;
  };
  const std::vector<Case> cases = {
      {{"direct", "add"}, 1, "",
       "at least one domain is required, for example: trelm direct add amazon.com\n", true},
      {{"proxy", "rm"}, 1, "",
       "at least one domain is required, for example: trelm proxy rm amazon.com\n", true},
      {{"server", "add", "ss://x", "--colour", "red"}, 1, "", "unknown flag --colour\n", true},
      {{"server", "auto-switch", "maybe"}, 1, "",
       "auto-switch takes on, off or status (got \"maybe\")\n", true},
      {{"direct", "bogus"}, 1, "",
       "trelm direct has no command \"bogus\" (its commands: ls, add, rm; see trelm direct "
       "--help)\n",
       true},
      {{"status", "--watch", "now"}, 1, "",
       "trelm status takes no arguments, but got \"now\" (its flags: trelm status --help)\n", true},
      {{"status", "--watch", "false"}, 1, "",
       "trelm status takes no arguments, but got \"false\": a boolean flag takes its value after "
       "\"=\", as in --watch=false\n",
       true},
      {{"server", "--help"}, 0, HelpGolden("trelm_server.txt"), "", false},
      {{"fleet", "--help"}, 0, HelpGolden("trelm_fleet.txt"), "", false},
      {{"user", "-h"}, 0, HelpGolden("trelm_user.txt"), "", false},
      {{"server", "deploy", "--", "-oProxyCommand=touch /tmp/x"}, 1, "",
       "usage: trelm server deploy <user@host>   (host may also be an alias from your ssh_config)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("trelm " + base::JoinStrings(c.args, " "));
    const Ran ran = Trelm(c.args);
    EXPECT_EQ(ran.code, c.code) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(c.logged ? Logged(ran.err) : ran.err, c.err);
  }
}

class CommandLineGuardianTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "python3", "runuser"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.237." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "clc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = "cls" + tag, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("config.yaml"),
        "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
            "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
            std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n",
        {.mode = 0644}));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    auto installed = pid_ns_->InstallLikeAMac(dir_.Join("config.yaml"), 0644);
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_TRUE(pid_ns_->BindResolverFile(resolv_));
    tables_before_ = testsupport::RoutingTables(*client_);
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  void TearDown() override {
    capture_.reset();
    pid_ns_.reset();
  }

  base::ProcessSpec Spec(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }
  Ran Inside(std::vector<std::string> argv, std::chrono::seconds limit = 120s) const {
    return RunSpec(Spec(std::move(argv)), limit);
  }
  Ran AsRoot(std::vector<std::string> args, std::chrono::seconds limit = 150s) const {
    args.insert(args.begin(), TRELM_EXE_PATH);
    return Inside(std::move(args), limit);
  }
  Ran AsOwner(std::vector<std::string> args) const {
    args.insert(args.begin(), {"runuser", "-u", kOwner, "--", TRELM_EXE_PATH});
    return Inside(std::move(args), 120s);
  }

  // A Guardian that hangs: its socket takes connections and never answers them.
  void StartHungGuardian() {
    auto started = base::Process::Start(
        base::Context::Background(),
        Spec({"python3", "-c",
              "import os, signal, socket\n"
              "s = socket.socket(socket.AF_UNIX)\n"
              "s.bind('/var/run/trelm/guardian.sock')\n"
              "os.chmod('/var/run/trelm/guardian.sock', 0o666)\n"
              "s.listen(64)\n"
              "signal.pause()\n"}));
    ASSERT_TRUE(started) << started.error().message();
    hung_ = std::move(*started);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Inside({"test", "-S", kGuardianSocket}).code == 0; }, 30s));
  }

  std::string GuardianLog() { return Inside({"cat", "/var/log/trelm-guard.err.log"}).out; }

  void ExpectNoLeakAndTablesAsBefore() {
    EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> hung_;
  base::Process* proxy_ = nullptr;
  std::string server_ip_;
  std::string physical_;
  std::string tables_before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

// With no Guardian, the owner is told at once what needs an administrator, and a check names
// both daemons that did not answer.
TEST_F(CommandLineGuardianTest, NothingRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"up"}, "• Guardian taking over and starting trelm protection\n",
            "the trelm Guardian is not running, and starting it needs administrator rights: run "
            "sudo trelm up\n"},
           {{"down"}, "• Guardian stopping trelm protection and restoring the network\n",
            "the trelm Guardian is not answering; forcing protection off needs administrator "
            "rights: run sudo trelm down\n"},
           {{"reconnect", "--check"}, "",
            "trelm is not running: neither the trelm Guardian (/var/run/trelm/guardian.sock) nor "
            "the Core (/var/run/trelm/core.sock) answers. Start it: sudo trelm up\n"}}) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    const Ran ran = AsOwner(c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, c.out);
    const std::string note = ArchiveNote(c.args);
    EXPECT_EQ(ran.err.substr(0, note.size()), note);
    EXPECT_EQ(Logged(ran.err.substr(std::min(note.size(), ran.err.size()))), c.err);
    EXPECT_LT(ran.took, 5s) << "said at once";
  }
  ExpectNoLeakAndTablesAsBefore();
}

// A Guardian that takes the connection and never answers is named, with what did not answer
// and what to run next, within the bound of a status read.
TEST_F(CommandLineGuardianTest, AHungGuardian) {
  StartHungGuardian();
  const std::string silent = "the trelm Guardian (on /var/run/trelm/guardian.sock) did not answer "
                             "when asked to report its status within 5s. " +
                             std::string(kNextSteps);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"up"}, "• Guardian taking over and starting trelm protection\n", silent + "\n"},
           {{"down"}, "• Guardian stopping trelm protection and restoring the network\n",
            silent + "; forcing protection off needs administrator rights: run sudo trelm down\n"}}) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    const Ran ran = AsOwner(c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.out, c.out);
    const std::string note = ArchiveNote(c.args);
    EXPECT_EQ(ran.err.substr(0, note.size()), note);
    EXPECT_EQ(Logged(ran.err.substr(std::min(note.size(), ran.err.size()))), c.err);
    EXPECT_LT(ran.took, 15s);
  }
  ExpectNoLeakAndTablesAsBefore();
}

// Every command of the tree that asks the Guardian, with the Guardian hung: one line naming
// it, what it was asked and what to run next, within the bound of a status read (every such
// command reads the status first), never the HTTP client's words and never the request's own
// long wait.
TEST_F(CommandLineGuardianTest, EveryCommandThatAsksTheGuardianNamesAHungOne) {
  StartHungGuardian();
  const std::string silent = "the trelm Guardian (on /var/run/trelm/guardian.sock) did not answer "
                             "when asked to report its status within 5s. " +
                             std::string(kNextSteps);
  const std::vector<std::vector<std::string>> commands = {
      {"server", "use", "alpha"},
      {"server", "add", e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, "192.0.2.7", e2e::kSSPort), "--name", "beta"},
      {"server", "rm", "alpha"},
      {"server", "auto-switch", "status"},
      {"server", "auto-switch", "off"},
      {"realtime", "on"},
      {"realtime", "off"},
      {"direct", "ls"},
      {"direct", "add", "example.com"},
      {"proxy", "ls"},
      {"egress", "ls"},
      {"egress", "add", "office", "127.0.0.1:1080"},
      {"egress", "route", "office", "10.99.0.0/16"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE("trelm " + base::JoinStrings(args, " "));
    const Ran ran = AsOwner(args);
    EXPECT_EQ(ran.code, 1) << ran.out;
    const std::string note = ArchiveNote(args);
    EXPECT_EQ(Logged(ran.err.substr(std::min(note.size(), ran.err.size()))), silent + "\n") << ran.err;
    EXPECT_THAT(ran.out, testing::Not(HasSubstr("http://")));
    EXPECT_LT(ran.took, 10s);
  }
  // The server list still shows what the configuration holds, and says why that is all.
  const Ran list = AsOwner({"server", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("(only what is in the config is shown: the trelm Guardian (on "
                                  "/var/run/trelm/guardian.sock) did not answer when asked to list "
                                  "the servers within 5s. " +
                                  std::string(kNextSteps) + ")\n"));
  EXPECT_LT(list.took, 10s);
  ExpectNoLeakAndTablesAsBefore();
}

// `up` with the proxy server gone: the Guardian keeps the kill switch, and `up` says so and how
// to get the network back; `sudo trelm down` does.
TEST_F(CommandLineGuardianTest, AFailedUpSaysTheKillSwitchHolds) {
  ASSERT_TRUE(proxy_ && proxy_->Kill());
  const Ran up = AsRoot({"up"});
  EXPECT_NE(up.code, 0) << up.out;
  // The Guardian gives the tunnel its health timeout before it gives up: the wait says so.
  EXPECT_THAT(up.err, HasSubstr("  … still waiting for the trelm Guardian to turn protection on "
                                "(10s so far)\n"));
  EXPECT_THAT(up.err, testing::EndsWith("\nThe kill switch holds: every connection is blocked, so "
                                        "nothing leaves unprotected. sudo trelm down gives the "
                                        "network back.\n"))
      << up.err << GuardianLog();
  // The failed command leaves its archive, announced before the command's own error, and the
  // archive names only how it failed.
  EXPECT_THAT(up.err, testing::MatchesRegex("(.|\n)*\nDiagnostics archived: /Library/Logs/trelm/diagnostics/"
                                            "trelm-logs-[0-9]{8}-[0-9]{6}\\.[0-9]{9}\n(.|\n)*"));
  const Ran notes = Inside({"sh", "-c", "cat /Library/Logs/trelm/diagnostics/trelm-logs-*/command-error.txt"});
  EXPECT_THAT(notes.out, testing::AnyOf("client command failed\n", "context deadline exceeded\n"));
  EXPECT_THAT(AsRoot({"status"}).out, HasSubstr("Blocked"));
  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  ExpectNoLeakAndTablesAsBefore();
}

// While protected, the panel ends with the Core's own block: server, transport, latency and
// traffic, in the layout of its golden file.
TEST_F(CommandLineGuardianTest, StatusWhileProtected) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  // Some traffic of its own through the tunnel, for the counters.
  EXPECT_EQ(Inside({"bash", "-c", "exec 3<>/dev/tcp/1.1.1.1/443"}, 20s).code, 0);
  const Ran status = AsRoot({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, testing::StartsWith("trelm protection\n  Status  Protected\n"));
  const auto block = status.out.find("trelm status\n");
  ASSERT_NE(block, std::string::npos) << status.out;
  auto golden = base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/tests/e2e/golden/status_protected.txt");
  ASSERT_TRUE(golden);
  EXPECT_EQ(TemplateMismatch(status.out.substr(block), *golden, server_ip_), "") << status.out;
  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  ExpectNoLeakAndTablesAsBefore();
}

// `uninstall` never pulls the programs out from under running protection; after `down` it
// deletes exactly its plan's paths, keeps the configuration and the state folder, and leaves
// the routing as it was before protection ever started.
TEST_F(CommandLineGuardianTest, UninstallRefusesWhileProtectedAndKeepsTheConfiguration) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  const Ran refused = AsRoot({"uninstall"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(Logged(refused.err),
            "protection is still running: run sudo trelm down before uninstalling\n");
  EXPECT_EQ(Inside({"test", "-e", "/usr/local/bin/trelm"}).code, 0) << "nothing was deleted";

  const Ran down = AsRoot({"down"});
  ASSERT_EQ(down.code, 0) << down.err;
  ASSERT_EQ(Inside({"test", "-e", "/Library/LaunchDaemons/com.orvane.trelm.guard.plist"}).code, 0);
  const Ran removed = AsRoot({"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  for (const char* path : {"/Library/LaunchDaemons/com.orvane.trelm.guard.plist",
                           "/usr/local/bin/trelm", "/var/lib/trelm/guardian-state.json"}) {
    EXPECT_THAT(removed.out, HasSubstr(std::string("✓ Deleted ") + path + "\n"));
    EXPECT_NE(Inside({"test", "-e", path}).code, 0) << path << " is still there";
  }
  EXPECT_THAT(removed.out,
              testing::EndsWith("trelm has been uninstalled. These paths were kept (delete them "
                                "by hand if you want the configuration data gone as well):\n"
                                "  /etc/trelm\n  /var/lib/trelm\n"));
  EXPECT_EQ(Inside({"test", "-f", "/etc/trelm/config.yaml"}).code, 0);
  EXPECT_EQ(Inside({"test", "-d", "/var/lib/trelm"}).code, 0);
  ExpectNoLeakAndTablesAsBefore();
}

// A Core killed while its server is gone: the Guardian holds the kill switch while it tries
// another, and the panel says that the kill switch holds and how to get the network back,
// never that an update runs. Once the server and the tunnel are back, no line of the tunnel's
// time down is left.
TEST_F(CommandLineGuardianTest, ACoreRestartBehindTheKillSwitchAndItsRecovery) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  const std::string pid(base::TrimSpace(Inside({"pgrep", "-o", "-f", "trelm run -c"}).out));
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(proxy_ && proxy_->Kill());
  ASSERT_EQ(Inside({"kill", "-KILL", pid}).code, 0);
  // Until the Guardian's tunnel watch, every 10 s, has seen the tunnel down too.
  std::vector<std::string> seen;
  const bool holding = e2e::WaitUntil(
      [&] {
        seen.push_back(AsRoot({"status"}, 20s).out);
        return seen.back().find("Kill switch holds") != std::string::npos &&
               seen.back().find("  Tunnel  down") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(holding) << (seen.empty() ? "" : seen.back()) << GuardianLog();
  for (const std::string& panel : seen) EXPECT_THAT(panel, testing::Not(HasSubstr("Updating"))) << panel;
  if (holding) {
    // Whether the Guardian is still starting the Core or has stopped trying, the line ends
    // with the way back.
    const auto at = seen.back().find("\n  Kill switch holds");
    const auto end = seen.back().find('\n', at + 1);
    EXPECT_THAT(seen.back().substr(at + 1, end - at - 1),
                testing::EndsWith("(sudo trelm down gives the network back now)"));
  }
  proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
  std::string recovered;
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        recovered = AsRoot({"status"}, 20s).out;
        return recovered.find("  Tunnel  ● healthy") != std::string::npos;
      },
      180s))
      << recovered << GuardianLog();
  EXPECT_THAT(recovered, testing::Not(HasSubstr("  Tunnel  down"))) << recovered;
  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  ExpectNoLeakAndTablesAsBefore();
}

}  // namespace
}  // namespace trelm
