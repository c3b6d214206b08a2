// The administrator's fleet commands end to end: a real `trelm guardian` in its client
// namespace, and a fleet server that is a real OpenSSH server in a server namespace of its own
// (root by key, "nopass" with NOPASSWD sudo, "deployer" whose sudo asks for a password) with
// this build installed as /usr/local/bin/trelm and its service serving. The commands run
// `trelm server fleet-member` over ssh: credentials land in the server's "sbserver.json", where
// its proxy core lets them in, and go again; a device is added for the menu and removed; a sudo
// that wants a password, a host key that changed and a server program too old to know fleet
// members are refused with that server's document unchanged; an option-like ssh target never
// reaches ssh. After every command no ssh master process and no control folder is left. The
// commands run as the Mac's owner, a local user of the test's own with a home under "/Users"
// holding the ssh key and the known hosts; the client's /tmp and that home are the test's own,
// so what is left is this test's.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "deploy_vps.h"
#include "fleet_mac.h"
#include "guardian/fleet/admin_state.h"
#include "guardian_daemon_fixture.h"
#include "serverhost/server_config.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every "uuid" the document names, wherever it stands.
void CollectUUIDs(const nlohmann::json& node, std::set<std::string>& found) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "uuid" && value.is_string()) found.insert(value.get<std::string>());
      CollectUUIDs(value, found);
    }
  } else if (node.is_array()) {
    for (const auto& value : node) CollectUUIDs(value, found);
  }
}

class FleetOverSSHE2ETest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    server_options_.system_paths = true;
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"/usr/sbin/sshd", "nginx", "sudo", "useradd", "ssh-agent", "strip", "v2ray"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    vps_.Start(*server_, server_ip_);
    if (HasFatalFailure()) return;
    // The deployer logs in by the same key; its sudo still asks for its password.
    ASSERT_TRUE(base::WriteFileAtomic(vps_.File("keys/deployer"), ReadAll(vps_.File("keys/root")), {.mode = 0644}));
    ASSERT_NO_FATAL_FAILURE(InstallServer(TRELM_STANDIN_CORES_EXE_PATH));
    const auto up = vps_.OnVPS({"/usr/local/bin/trelm", "server", "up", "--protocol", "reality", "--tcp-only", "--host",
                                server_ip_, "--port", std::to_string(kServerPort)});
    ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
    ASSERT_TRUE(WaitAccepting(*server_, server_ip_, kServerPort));
    const std::string key_dir = std::filesystem::path(vps_.KeyFile()).parent_path().string();
    auto tmp = pid_ns_->MountPrivateTmp({dir_.path(), key_dir});
    ASSERT_TRUE(tmp) << tmp.error().message();
    ASSERT_NO_FATAL_FAILURE(AddTheOwner());
    ASSERT_NO_FATAL_FAILURE(ListFleetServers());
    ASSERT_NO_FATAL_FAILURE(BeforeGuardian());
    StartGuardian();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    vps_.Stop();
    GuardianDaemonFixture::TearDown();
  }

  virtual void BeforeGuardian() {}

  // The Mac's owner as a person has one: a login of its own (the namespace's /etc is its own
  // overlay) whose home under "/Users" holds the ssh key, readable by the owner only, and where
  // ssh keeps the hosts it knows.
  void AddTheOwner() {
    auto users = pid_ns_->MountTmpfs("/Users", 0755);
    ASSERT_TRUE(users) << users.error().message();
    auto made = RunInside({"sh", "-c",
                           "set -e; useradd -m -d \"$1\" -s /bin/sh \"$2\"; "
                           "install -d -o \"$2\" -g \"$2\" -m 0700 \"$1/.ssh\"; "
                           "install -o \"$2\" -g \"$2\" -m 0600 \"$3\" \"$1/.ssh/id_ed25519\"; id -u \"$2\"",
                           "sh", kAdminHome, kAdminUser, vps_.KeyFile()});
    ASSERT_TRUE(made && made->Success()) << (made ? made->output : made.error().message());
    owner_uid_ = std::stoi(made->output);
  }

  void InstallServer(const std::string& program) {
    const auto installed = vps_.OnVPS({"install", "-m", "0755", program, "/usr/local/bin/trelm"});
    ASSERT_EQ(installed.exit_code, 0) << installed.error_output;
  }

  // The server's trelm behind a shell wrapper that runs `first` (shell lines, "$*" its
  // arguments) before it hands over to the real program.
  void WrapServerTrelm(const std::string& first) {
    const auto wrapped = vps_.OnVPS(
        {"sh", "-c",
         "set -e; mv /usr/local/bin/trelm /usr/local/bin/trelm.real; "
         "printf '#!/bin/sh\\n%s\\nexec /usr/local/bin/trelm.real \"$@\"\\n' \"$1\" > /usr/local/bin/trelm; "
         "chmod 0755 /usr/local/bin/trelm",
         "sh", first});
    ASSERT_EQ(wrapped.exit_code, 0) << wrapped.error_output;
  }

  // A fleet server is one of the Guardian's servers by name: the same host under three names,
  // one for each login.
  virtual void ListFleetServers() {
    std::string servers = "servers:\n    - name: home\n      link: \"" +
                          ShadowsocksLink(kSSMethod, kSecret, server_ip_, kSSPort) + "\"\n";
    for (const char* name : {"s1", "s2", "s3"}) {
      servers += fmt::format(
          "    - name: {}\n      link: \"vless://b831381d-6324-4d53-ad4f-8cda48b30811@{}:{}?security=reality&pbk=Key{}"
          "&sid=6ba8&sni=www.example.com\"\n",
          name, server_ip_, kServerPort, name);
    }
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, servers + "current: home\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
                     std::to_string(owner_uid_) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n"));
  }

  std::string Login(const std::string& user) const {
    return fmt::format("ssh://{}@{}:{}", user, server_ip_, kSSHPort);
  }

  // `trelm fleet args…` as the owner on the administrator's machine, HOME set as runuser sets it.
  base::ProcessResult Fleet(std::vector<std::string> args, std::string input = "",
                            std::chrono::seconds limit = std::chrono::seconds(180)) {
    return FleetAs(kAdminUser, std::move(args), std::move(input), limit);
  }
  // `trelm fleet args…` as a local user who is not the owner.
  base::ProcessResult FleetAsUser(std::vector<std::string> args) {
    return FleetAs(kOtherUser, std::move(args), "", std::chrono::seconds(60));
  }
  base::ProcessResult FleetAs(const std::string& user, std::vector<std::string> args, std::string input,
                              std::chrono::seconds limit) {
    args.insert(args.begin(), {"runuser", "-u", user, "--", TRELM_EXE_PATH, "fleet"});
    base::ProcessSpec spec = Inside(std::move(args));
    spec.stdin_data = std::move(input);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_NO_FATAL_FAILURE(ExpectNothingLeft());
    return ran ? *ran : base::ProcessResult{};
  }

  // No ssh master process and no control folder outlives a command.
  void ExpectNothingLeft() {
    EXPECT_THAT(InsideOutput({"pgrep", "-a", "-x", "ssh"}), IsEmpty());
    EXPECT_THAT(InsideOutput({"sh", "-c", "ls -d /tmp/trelmf* 2>/dev/null || true"}), IsEmpty());
  }

  std::string ServerDocument() { return vps_.VPSFile(std::string(serverhost::kServerSingboxPath)); }
  std::set<std::string> ServerUUIDs() {
    std::set<std::string> found;
    CollectUUIDs(nlohmann::json::parse(ServerDocument(), nullptr, false), found);
    return found;
  }

  // A terminal of tmux's own running `shell`, in which commands are typed as a person would.
  class Terminal {
   public:
    Terminal(const std::string& socket, const std::string& shell) : socket_(socket) {
      EXPECT_EQ(Tmux({"new-session", "-d", "-x", "200", "-y", "50", shell}), "");
    }
    ~Terminal() { (void)Tmux({"kill-server"}); }
    void Type(const std::string& text) { (void)Tmux({"send-keys", "-l", text}); }
    void Press(const std::string& key) { (void)Tmux({"send-keys", key}); }
    // The program of the job that has the terminal: the shell itself once a command ended.
    std::string ForegroundCommand() {
      return std::string(base::TrimSpace(Tmux({"display-message", "-p", "#{pane_current_command}"})));
    }
    // The whole history, lines that wrapped joined again.
    std::string Pane() { return Tmux({"capture-pane", "-p", "-J", "-S", "-"}); }
    bool WaitFor(const std::string& text, std::chrono::seconds limit = 30s) {
      return WaitUntil([&] { return Pane().find(text) != std::string::npos; }, limit);
    }

   private:
    std::string Tmux(std::vector<std::string> args) {
      args.insert(args.begin(), {"-S", socket_});
      auto ran = base::RunProcess(base::Context::Background(), {.path = "tmux", .args = std::move(args)});
      return ran ? ran->output : "";
    }
    std::string socket_;
  };

  // The owner's shell on the administrator's machine, as a terminal there opens it. nsenter
  // without the PID namespace runs it in its own place rather than as a child it waits for, and
  // the shell runs each typed command as a job of its own in the foreground, so an interrupt
  // reaches trelm alone.
  std::string OwnersShell() const {
    return fmt::format("nsenter --target {} --mount --net -- runuser -u {} -- sh", pid_ns_->init(), kAdminUser);
  }
  // The command line that runs `trelm fleet args…` with `tag` in a variable, then says how it
  // ended.
  static std::string FleetLine(const std::string& tag, const std::string& args) {
    return fmt::format("t={}; {} fleet {}; {}", tag, TRELM_EXE_PATH, args, EndedLine());
  }
  // Lines "<tag> ended=N" and "<tag> terminal=echo" (or "-echo") for the last command; the tag
  // is read from its variable, so that the typed line itself never reads as them.
  static std::string EndedLine() {
    return "echo \"$t ended=$?\"; stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo | sed \"s/^/$t terminal=/\"";
  }

  // True when a VLESS client for uuid on the server's host fetches the web page through the
  // server: the proxy core lets that user in.
  bool Fetches(const std::string& uuid) {
    const int socks = next_socks_++;
    const std::string config = vps_.File("client-" + std::to_string(socks) + ".json");
    const nlohmann::json client = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", {{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}, {"settings", {{"auth", "noauth"}}}}}},
        {"outbounds",
         {{{"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", server_ip_}, {"port", kServerPort}, {"users", {{{"id", uuid}, {"encryption", "none"}}}}}}}}}}}}};
    EXPECT_TRUE(base::WriteFileAtomic(config, client.dump(), {.mode = 0644}));
    if (vps_.Serve({"v2ray", "-config", config}) == nullptr || !WaitAccepting(*server_, "127.0.0.1", socks)) return false;
    const auto fetched = vps_.OnVPS({"curl", "-sS", "--max-time", "5", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(socks), fmt::format("http://{}:{}/", web_ip_, kWebPort)});
    return fetched.exit_code == 0 && fetched.output == "hello through the tunnel\n";
  }

  static constexpr char kAdminUser[] = "ops";
  static constexpr char kAdminHome[] = "/Users/ops";
  DeployVPS vps_;
  int owner_uid_ = 0;
  int next_socks_ = 11080;
};

std::string Said(const base::ProcessResult& ran) { return ran.output + ran.error_output; }

TEST_F(FleetOverSSHE2ETest, ServersAndMembersOverSSHWithEachRefusalChangingNothing) {
  if (IsSkipped()) return;
  const auto init = Fleet({"init", "--admin", "Ops"});
  ASSERT_EQ(init.exit_code, 0) << Said(init) << GuardianLog();

  // An option-like target is the Guardian's to refuse; ssh never sees it.
  const auto option = Fleet({"server", "add", "s0", "--ssh", "-oProxyCommand=touch /tmp/trelm-fleet-pwned"});
  EXPECT_EQ(option.exit_code, 1) << Said(option);
  EXPECT_THAT(option.error_output, HasSubstr("--ssh must be user@host"));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", "/tmp/trelm-fleet-pwned"}));

  const auto s1 = Fleet({"server", "add", "s1", "--ssh", Login("root")});
  ASSERT_EQ(s1.exit_code, 0) << Said(s1) << GuardianLog();
  EXPECT_THAT(s1.output, HasSubstr("✓ s1 is part of the fleet\n"));
  // The owner's own ssh did the work, and the Guardian took the owner's requests for the
  // owner's, while another local user is turned away.
  EXPECT_TRUE(InsideSucceeds({"test", "-s", std::string(kAdminHome) + "/.ssh/known_hosts"}));
  EXPECT_THAT(GuardianLog(), HasSubstr(fmt::format("guardian_fleet_requested action=\"server_add\" uid={}", owner_uid_)));
  EXPECT_EQ(Curl(kOtherUser, "POST", "/v1/fleet", R"({"action":"status"})").first, 403);

  const std::set<std::string> before_alice = ServerUUIDs();
  const auto alice = Fleet({"member", "add", "alice", "--format", "link"});
  ASSERT_EQ(alice.exit_code, 0) << Said(alice) << GuardianLog();
  EXPECT_THAT(alice.output, HasSubstr("✓ s1 now accepts alice\n"));
  EXPECT_THAT(alice.output, HasSubstr("⚠ The above is alice's enrollment code"));
  // A share link and a damaged code are refused before the Guardian is asked.
  const std::string record_before_joins = InsideOutput({"cat", guardian::adminStatePath(config_)});
  const auto link = Fleet({"join", "trelm://vless?x=1", "--yes"});
  EXPECT_EQ(link.exit_code, 1) << Said(link);
  EXPECT_THAT(link.error_output, HasSubstr("that is not a trelm fleet enrollment code"));
  const std::size_t code_at = alice.output.find("trelm://");
  ASSERT_NE(code_at, std::string::npos) << alice.output;
  const std::string code = alice.output.substr(code_at, alice.output.find('\n', code_at) - code_at);
  std::string damaged = code;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const auto broken = Fleet({"join", damaged, "--yes"});
  EXPECT_EQ(broken.exit_code, 1) << Said(broken);
  EXPECT_EQ(std::count(broken.error_output.begin(), broken.error_output.end(), '\n'), 1) << broken.error_output;
  EXPECT_EQ(InsideOutput({"cat", guardian::adminStatePath(config_)}), record_before_joins);

  // On a machine without trelm set up, joining needs administrator rights, and without --yes
  // a question no terminal can answer; either way nothing is set up.
  const auto as_user = FleetAsUser({"join", code, "--yes"});
  EXPECT_EQ(as_user.exit_code, 1) << Said(as_user);
  EXPECT_THAT(as_user.error_output, HasSubstr("trelm is not set up on this machine yet, and setting it up needs "
                                              "administrator rights: run the same command again with sudo in front\n"));
  const auto unasked = Fleet({"join", code});
  EXPECT_EQ(unasked.exit_code, 1) << Said(unasked);
  EXPECT_THAT(unasked.error_output, HasSubstr("; to join without being asked: add --yes\n"));
  EXPECT_THAT(unasked.output, HasSubstr("Join Ops's trelm as alice?"));
  EXPECT_EQ(InsideOutput({"ls", "-A", "/etc/trelm"}), "");
  EXPECT_EQ(InsideOutput({"cat", guardian::adminStatePath(config_)}), record_before_joins);

  std::set<std::string> added = ServerUUIDs();
  for (const std::string& uuid : before_alice) added.erase(uuid);
  ASSERT_EQ(added.size(), 1u) << ServerDocument();
  const std::string alice_uuid = *added.begin();
  EXPECT_TRUE(Fetches(alice_uuid));
  EXPECT_FALSE(Fetches("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));

  // A sudo that asks for a password: refused before any credential goes in.
  const std::string document = ServerDocument();
  const auto s2 = Fleet({"server", "add", "s2", "--ssh", Login("deployer")});
  EXPECT_EQ(s2.exit_code, 1) << Said(s2);
  EXPECT_THAT(s2.error_output, HasSubstr("s2: the ssh login is not root and sudo there asks for a password"));
  EXPECT_EQ(ServerDocument(), document);

  // NOPASSWD sudo: the same server under another login already holds everyone.
  const auto s3 = Fleet({"server", "add", "s3", "--ssh", Login("nopass")});
  EXPECT_EQ(s3.exit_code, 0) << Said(s3) << GuardianLog();
  EXPECT_THAT(s3.output, HasSubstr("✓ s3 now accepts everyone's devices\n"));
  EXPECT_EQ(ServerUUIDs().count(alice_uuid), 1u);

  // s2 given a login that works, as the target written after the name.
  const auto s2_again = Fleet({"server", "add", "s2", "--ssh", Login("nopass")});
  EXPECT_EQ(s2_again.exit_code, 0) << Said(s2_again) << GuardianLog();

  // A device for a new person, as the menu asks for it: one line of JSON, its slots on the
  // server; removed again, one credential fewer.
  // The Guardian's other server needs a login first: one line of JSON naming it, exit 2, and
  // nothing changed in the Guardian.
  const std::string record = InsideOutput({"cat", guardian::adminStatePath(config_)});
  ASSERT_THAT(record, HasSubstr("fleet_id"));
  const auto needs = Fleet({"device", "add", "--for", "bob", "--json"});
  EXPECT_EQ(needs.exit_code, 2) << Said(needs);
  EXPECT_EQ(needs.output, "{\"code\":\"fleet_server_needs_ssh\",\"servers\":[\"home\"]}\n");
  EXPECT_EQ(InsideOutput({"cat", guardian::adminStatePath(config_)}), record);

  const std::set<std::string> before_bob = ServerUUIDs();
  const auto device = Fleet({"device", "add", "--for", "bob", "--ssh", "home=" + Login("nopass"), "--json"});
  ASSERT_EQ(device.exit_code, 0) << Said(device) << GuardianLog();
  ASSERT_EQ(std::count(device.output.begin(), device.output.end(), '\n'), 1) << device.output;
  const auto added_device = nlohmann::json::parse(device.output, nullptr, false);
  EXPECT_EQ(added_device.value("member", ""), "bob") << device.output;
  EXPECT_FALSE(added_device.value("code", "").empty()) << device.output;
  const std::string device_id = added_device.value("device", "");
  ASSERT_FALSE(device_id.empty()) << device.output;
  std::set<std::string> bobs = ServerUUIDs();
  for (const std::string& uuid : before_bob) bobs.erase(uuid);
  EXPECT_FALSE(bobs.empty()) << ServerDocument();
  const auto device_rm = Fleet({"device", "rm", "bob", device_id});
  EXPECT_EQ(device_rm.exit_code, 0) << Said(device_rm) << GuardianLog();
  std::set<std::string> bobs_left = ServerUUIDs();
  for (const std::string& uuid : before_bob) bobs_left.erase(uuid);
  EXPECT_EQ(bobs_left.size() + 1, bobs.size()) << Said(device_rm);

  const auto status = Fleet({"status"});
  EXPECT_EQ(status.exit_code, 0) << Said(status);
  EXPECT_THAT(status.output, HasSubstr("s1"));
  EXPECT_THAT(status.output, HasSubstr("alice"));

  // A server program that knows no fleet members: the too-old sentence, nothing changed.
  const std::string settled = ServerDocument();
  const auto stub = vps_.OnVPS({"sh", "-c", "cat > /usr/local/bin/trelm.new && chmod 0755 /usr/local/bin/trelm.new && "
                                             "mv /usr/local/bin/trelm.new /usr/local/bin/trelm"},
                               "#!/bin/sh\necho 'unknown command'\nexit 1\n");
  ASSERT_EQ(stub.exit_code, 0) << stub.error_output;
  const auto old = Fleet({"member", "add", "carol", "--format", "link"});
  EXPECT_EQ(old.exit_code, 1) << Said(old);
  EXPECT_THAT(old.output, HasSubstr("✗ s1: s1: "));
  EXPECT_THAT(old.output, HasSubstr("log in to that server and update its trelm as root"));
  EXPECT_EQ(ServerDocument(), settled);

  // A server program that answers the probe as it should and then something else.
  const auto garbage = vps_.OnVPS({"sh", "-c", "cat > /usr/local/bin/trelm.new && chmod 0755 /usr/local/bin/trelm.new && "
                                                "mv /usr/local/bin/trelm.new /usr/local/bin/trelm"},
                                  "#!/bin/sh\nread line\nif [ \"$line\" = '{}' ]; then echo 'missing or invalid uuid'; "
                                  "else echo 'ok, sure'; fi\n");
  ASSERT_EQ(garbage.exit_code, 0) << garbage.error_output;
  const auto unexpected = Fleet({"member", "add", "carol", "--format", "link"});
  EXPECT_EQ(unexpected.exit_code, 1) << Said(unexpected);
  EXPECT_THAT(unexpected.output, HasSubstr("✗ s1: the server answered something unexpected: \"ok, sure\"\n"));
  EXPECT_EQ(ServerDocument(), settled);
  ASSERT_NO_FATAL_FAILURE(InstallServer(TRELM_STANDIN_CORES_EXE_PATH));

  // New host keys: every login is unreachable and nothing is changed.
  ASSERT_NO_FATAL_FAILURE(vps_.StartSSHServer());
  const auto rekeyed = Fleet({"member", "add", "carol", "--format", "link"});
  EXPECT_EQ(rekeyed.exit_code, 1) << Said(rekeyed);
  EXPECT_THAT(rekeyed.output, HasSubstr("✗ s1: could not reach s1 over ssh"));
  EXPECT_THAT(rekeyed.error_output, HasSubstr("carol's credential is not on any server yet"));
  EXPECT_EQ(ServerDocument(), settled);

  // With the server's ssh down, alice's credential stays on each server: a line for each, exit 1.
  ASSERT_TRUE(InsideSucceeds({"rm", "-f", std::string(kAdminHome) + "/.ssh/known_hosts"}));
  const auto stopped = vps_.OnVPS({"sh", "-c", "kill \"$(cat \"$1\")\"", "sh", vps_.File("sshd.pid")});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.error_output;
  ASSERT_TRUE(WaitUntil([&] { return !Accepts(*server_, server_ip_, kSSHPort); }, 10s));
  const auto down = Fleet({"member", "rm", "alice"});
  EXPECT_EQ(down.exit_code, 1) << Said(down);
  EXPECT_THAT(down.output, HasSubstr("✗ s1: could not reach s1 over ssh"));
  EXPECT_THAT(down.output, HasSubstr("  alice's credential is still on it; trelm fleet status will remind you\n"));
  EXPECT_THAT(down.error_output, HasSubstr("alice is revoked, but their credential is still on s1, s2, s3"));
  EXPECT_EQ(ServerUUIDs().count(alice_uuid), 1u);

  // Started again and rerun, it finishes.
  ASSERT_NO_FATAL_FAILURE(vps_.StartSSHServer());
  ASSERT_TRUE(InsideSucceeds({"rm", "-f", std::string(kAdminHome) + "/.ssh/known_hosts"}));
  const auto rm = Fleet({"member", "rm", "alice"});
  EXPECT_EQ(rm.exit_code, 0) << Said(rm) << GuardianLog();
  EXPECT_THAT(rm.output, HasSubstr("✓ s1 no longer accepts alice\n"));
  EXPECT_THAT(rm.output, HasSubstr("✓ alice is revoked: every device of theirs is cut off\n"));
  EXPECT_THAT(ServerUUIDs(), Not(::testing::Contains(alice_uuid)));
  EXPECT_FALSE(Fetches(alice_uuid));

  // The fleet backed up and restored over itself with the passphrases piped.
  const std::string backup = std::string(kAdminHome) + "/fleet.bak";
  const auto saved = Fleet({"backup", backup}, "a long passphrase\na long passphrase\n");
  EXPECT_EQ(saved.exit_code, 0) << Said(saved);
  EXPECT_EQ(InsideOutput({"stat", "-c", "%a %U", backup}), "600 ops\n");
  const auto wrong = Fleet({"restore", backup, "--force"}, "another passphrase\n");
  EXPECT_EQ(wrong.exit_code, 1) << Said(wrong);
  EXPECT_THAT(wrong.error_output, HasSubstr("wrong passphrase (or the backup file was altered); nothing was restored"));
  const auto restored = Fleet({"restore", backup, "--force"}, "a long passphrase\n");
  EXPECT_EQ(restored.exit_code, 0) << Said(restored) << GuardianLog();
  const auto after = Fleet({"status"});
  EXPECT_THAT(after.output, HasSubstr("s3"));
}

// The passphrase typed into a real terminal never shows, and an interrupt at the prompt gives the
// terminal its echo back.
TEST_F(FleetOverSSHE2ETest, TypedPassphrasesNeverShowAndAnInterruptLeavesEchoOn) {
  if (IsSkipped()) return;
  if (!base::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(Fleet({"init", "--admin", "Ops"}).exit_code, 0);
  const base::TempDir sockets;
  Terminal terminal(sockets.Join("tmux.sock"), OwnersShell());
  const std::string backup = std::string(kAdminHome) + "/typed.bak";
  terminal.Type(FleetLine("backup", "backup " + backup));
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("Passphrase for the backup:")) << terminal.Pane();
  terminal.Type("typed secret words");
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("Same passphrase again:")) << terminal.Pane();
  terminal.Type("typed secret words");
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("backup terminal=")) << terminal.Pane();
  std::string pane = terminal.Pane();
  EXPECT_THAT(pane, HasSubstr("backup ended=0\n")) << pane;
  EXPECT_THAT(pane, HasSubstr("backup terminal=echo\n")) << pane;
  EXPECT_TRUE(InsideSucceeds({"test", "-s", backup}));

  terminal.Type(FleetLine("restore", "restore " + backup + " --force"));
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("Passphrase of the backup:")) << terminal.Pane();
  terminal.Type("half typed");
  EXPECT_EQ(terminal.ForegroundCommand(), "trelm");
  terminal.Press("C-c");
  // The interrupt ends the whole typed line: how it ended is asked on the next, once the shell
  // has the terminal back (a line typed sooner may still be read as the passphrase).
  EXPECT_TRUE(WaitUntil([&] { return terminal.ForegroundCommand() == "sh"; }, 30s)) << terminal.Pane();
  terminal.Type(EndedLine());
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("restore terminal=")) << terminal.Pane();
  pane = terminal.Pane();
  EXPECT_THAT(pane, HasSubstr("restore ended=130\n")) << pane;
  EXPECT_THAT(pane, HasSubstr("restore terminal=echo\n")) << pane;
  for (const char* typed : {"typed secret", "half typed"}) EXPECT_THAT(pane, Not(HasSubstr(typed))) << pane;
}

// An interrupt while the server is still answering ends the command, and its master connection
// and control folder with it.
TEST_F(FleetOverSSHE2ETest, AnInterruptMidwayOverSSHLeavesNoMasterAndNoFolder) {
  if (IsSkipped()) return;
  if (!base::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(Fleet({"init", "--admin", "Ops"}).exit_code, 0);
  // The server's trelm holds the fleet-member probe until the interrupt, and says it started.
  ASSERT_NO_FATAL_FAILURE(
      WrapServerTrelm("case \"$*\" in *fleet-member*) touch /usr/local/bin/trelm.held; sleep 120;; esac"));
  const base::TempDir sockets;
  Terminal terminal(sockets.Join("tmux.sock"), OwnersShell());
  terminal.Type(FleetLine("add", "server add s1 --ssh " + Login("root")));
  terminal.Press("Enter");
  ASSERT_TRUE(WaitUntil([&] { return vps_.OnVPS({"test", "-e", "/usr/local/bin/trelm.held"}).exit_code == 0; }, 60s))
      << terminal.Pane();
  const std::string control(base::TrimSpace(InsideOutput({"sh", "-c", "ls -d /tmp/trelmf* 2>/dev/null || true"})));
  ASSERT_THAT(control, Not(IsEmpty()));
  EXPECT_EQ(terminal.ForegroundCommand(), "trelm");
  terminal.Press("C-c");
  // The session's ssh reads the terminal for the server while it runs, so the next line is
  // typed once the shell has the terminal back.
  EXPECT_TRUE(WaitUntil([&] { return terminal.ForegroundCommand() == "sh"; }, 30s)) << terminal.Pane();
  terminal.Type(EndedLine());
  terminal.Press("Enter");
  ASSERT_TRUE(terminal.WaitFor("add terminal=")) << terminal.Pane();
  EXPECT_THAT(terminal.Pane(), HasSubstr("add ended=130\n")) << terminal.Pane();
  // The terminal's command runs outside the namespace's processes: its ssh processes are found
  // by their control folder. The master is told to exit before the folder goes; its last
  // moments may still be under way.
  const auto using_the_folder = [&] {
    auto found = base::RunProcess(base::Context::Background(), {.path = "pgrep", .args = {"-a", "-f", control}});
    return found ? found->output : "";
  };
  EXPECT_TRUE(WaitUntil([&] { return using_the_folder().empty(); }, 10s)) << using_the_folder();
  ExpectNothingLeft();
}

// The lines of the README's sh blocks in its fleet section, each split into the command and
// what its comment says it does.
struct ReadmeLine {
  std::string command;
  std::string comment;
};
std::vector<std::vector<ReadmeLine>> ReadmeFleetBlocks() {
  const std::string readme = base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/README.md").value_or("");
  const std::size_t section = readme.find("\n## Run a fleet\n");
  const std::string text = readme.substr(section, readme.find("\n## ", section + 1) - section);
  std::vector<std::vector<ReadmeLine>> blocks;
  bool in_block = false;
  for (const std::string_view line : base::Split(text, "\n")) {
    if (line.starts_with("```")) {
      in_block = line == "```sh";
      if (in_block) blocks.emplace_back();
    } else if (in_block) {
      const std::size_t hash = line.find("  #");
      blocks.back().push_back({std::string(base::TrimSpace(line.substr(0, hash))),
                               hash == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(hash + 3)))});
    }
  }
  return blocks;
}

// The README's fleet section walked as a new user would: the administrator's Mac has the fleet
// server as its one server (by the server's own credential) and is protected through it, the
// owner's ssh settings carry the server's ssh port, and trelm is on the PATH as installed;
// alice's Mac is a second Mac, without trelm set up, on a link of its own to that server.
class FleetReadmeE2ETest : public FleetOverSSHE2ETest {
 protected:
  FleetReadmeE2ETest() { extra_env_ = {"TRELM_STANDIN_VLESS=v2ray"}; }

  void ListFleetServers() override {
    // Before anyone is added, the server's document names its own credential alone.
    const std::set<std::string> own = ServerUUIDs();
    ASSERT_EQ(own.size(), 1u) << ServerDocument();
    const std::string link = fmt::format("vless://{}@{}:{}?security=reality&pbk=TokyoKey&sid=6ba8&sni=www.example.com",
                                         *own.begin(), server_ip_, kServerPort);
    ASSERT_TRUE(base::WriteFileAtomic(config_, "servers:\n    - name: tokyo\n      link: \"" + link +
                                                   "\"\ncurrent: tokyo\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
                                                   "\nowner_uid: " + std::to_string(owner_uid_) + "\ndns:\n  china: \"" +
                                                   server_ip_ + ":53\"\n"));
  }
  void BeforeGuardian() override {
    ASSERT_TRUE(pid_ns_->MountTmpfs("/usr/local/bin", 0755));
    ASSERT_TRUE(InsideSucceeds({"ln", "-s", TRELM_EXE_PATH, "/usr/local/bin/trelm"}));
    ASSERT_TRUE(InsideSucceeds({"sh", "-c", "printf 'Host %s\\n  Port %s\\n' \"$1\" \"$2\" > \"$3\" && chown \"$4\" \"$3\"",
                                "sh", server_ip_, std::to_string(kSSHPort), std::string(kAdminHome) + "/.ssh/config",
                                kAdminUser}));
  }

  // A README line run by the owner in a shell in their home, with the test's address for the
  // README's; the passphrases of a backup on its input.
  base::ProcessResult Walk(const std::string& line) {
    std::string command = line;
    if (auto at = command.find(kReadmeAddress); at != std::string::npos) {
      command.replace(at, std::string_view(kReadmeAddress).size(), server_ip_);
    }
    base::ProcessSpec spec = Inside({"runuser", "-u", kAdminUser, "--", "sh", "-c", "cd && " + command});
    spec.stdin_data = "a long passphrase\na long passphrase\n";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_NO_FATAL_FAILURE(ExpectNothingLeft());
    return ran ? *ran : base::ProcessResult{};
  }
  std::string Record() { return InsideOutput({"cat", guardian::adminStatePath(config_)}); }
  std::set<std::string> NewUUIDs(const std::set<std::string>& before) {
    std::set<std::string> added = ServerUUIDs();
    for (const std::string& uuid : before) added.erase(uuid);
    return added;
  }

  // Alice's Mac, on a link of its own to the server, without trelm set up: her login, with a
  // home under "/Users" and sudo that keeps the stand-ins' settings, and trelm installed on the
  // PATH. Its shell opens as hers in a terminal of its own.
  void PrepareAlicesMac() {
    const FleetMac::Setup setup{.name = "r",
                                .subnet = "10.247." + std::to_string(::getpid() % 250 + 1) + ".",
                                .computer_name = kAlicesMac,
                                .nameserver = server_ip_,
                                .env = extra_env_};
    ASSERT_NO_FATAL_FAILURE(alice_.Prepare(setup, *server_, dir_.Join("mac-r")));
    for (const char* folder : {"/Library", "/usr/local/bin", "/Users"}) ASSERT_TRUE(alice_.pid().MountTmpfs(folder, 0755));
    const std::string sudoers =
        "Defaults env_keep += \"TRELM_MACOS_STANDIN TRELM_STANDIN_STATE_DIR TRELM_STANDIN_RESOLV_CONF "
        "TRELM_STANDIN_VLESS\"\nalice ALL=(ALL:ALL) NOPASSWD: ALL\n";
    const std::string made = alice_.InsideOutput(
        {"sh", "-c",
         "set -e; mkdir -m 0755 /Library/LaunchDaemons /Library/Logs; ln -s \"$1\" /usr/local/bin/trelm; "
         "useradd -m -d /Users/alice -s /bin/sh alice; printf '%s' \"$2\" > /etc/sudoers.d/alice; "
         "chmod 0440 /etc/sudoers.d/alice; test ! -e /etc/trelm/config.yaml; echo made",
         "sh", TRELM_STANDIN_CORES_EXE_PATH, sudoers});
    ASSERT_THAT(made, testing::EndsWith("made\n"));
    std::string env;
    for (const std::string& setting : alice_.Inside({}).env_add) env += " " + setting;
    alices_terminal_ = std::make_unique<Terminal>(
        terminals_.Join("alice.sock"),
        fmt::format("nsenter --target {} --pid --mount --net -- env{} runuser -u alice -- sh -c 'cd && exec sh'",
                    alice_.pid().init(), env));
  }
  // A README line typed into Alice's terminal, followed by what says it ended and how: the
  // text that line prints, "walkedN ended=" and its status. The mark is read from a variable, so
  // the typed line itself never reads as it.
  std::string Type(const std::string& line) {
    const std::string mark = fmt::format("walked{}", ++typed_);
    alices_terminal_->Type(fmt::format("t={}; {}; echo \"$t ended=$?\"", mark, line));
    alices_terminal_->Press("Enter");
    return mark + " ended=";
  }

  static constexpr char kReadmeAddress[] = "203.0.113.7";
  static constexpr std::string_view kReadmeCode = "trelm://…";
  static constexpr char kAlicesMac[] = "Alice\u2019s MacBook";
  FleetMac alice_;
  base::TempDir terminals_;
  std::unique_ptr<Terminal> alices_terminal_;
  int typed_ = 0;
};

constexpr std::string_view kHalfBlock = "\u2580";

// Each line of the README's fleet section, run as written, does what its comment says: the
// administrator's block on the administrator's Mac, the member's block typed into Alice's
// terminal, then the administrator's commands the section names after it.
TEST_F(FleetReadmeE2ETest, FromFleetInitToAMembersJoinAsWritten) {
  if (IsSkipped()) return;
  const auto blocks = ReadmeFleetBlocks();
  ASSERT_EQ(blocks.size(), 2u) << "the fleet section's two sh blocks";
  auto [up, up_body] = Curl("root", "POST", "/v1/up", "", 120s);
  ASSERT_EQ(up, 200) << up_body << GuardianLog();
  std::map<std::string, base::ProcessResult> said;
  std::set<std::string> before = ServerUUIDs();
  for (const ReadmeLine& line : blocks[0]) {
    ASSERT_TRUE(line.command.starts_with("trelm fleet ")) << line.command;
    const base::ProcessResult ran = Walk(line.command);
    EXPECT_EQ(ran.exit_code, 0) << line.command << "\n" << Said(ran) << GuardianLog();
    said[line.command] = ran;
  }
  const auto step = [&](const std::string& command) -> const base::ProcessResult& {
    EXPECT_TRUE(said.contains(command)) << "the README no longer says " << command;
    return said[command];
  };
  // Alice's own credential and her named device's, as the record holds them.
  std::string alice_uuid, device_id, device_uuid;
  const auto record = nlohmann::json::parse(Record(), nullptr, false);
  for (const auto& member : record.value("members", nlohmann::json::array())) {
    if (member.value("name", "") != "alice") continue;
    alice_uuid = member["cred"].value("uuid", "");
    for (const auto& slot : member.value("slots", nlohmann::json::array())) {
      if (slot.value("name", "") != "Alice's Mac") continue;
      device_id = slot.value("id", "");
      device_uuid = slot["cred"].value("uuid", "");
    }
  }
  ASSERT_FALSE(alice_uuid.empty() || device_id.empty()) << record.dump();
  // The fleet's key stays on this Mac; the backup is the owner's alone (its two questions on a
  // terminal: TypedPassphrasesNeverShowAndAnInterruptLeavesEchoOn).
  EXPECT_THAT(Record(), HasSubstr("\"sign_priv\""));
  EXPECT_EQ(InsideOutput({"stat", "-c", "%a %U", std::string(kAdminHome) + "/fleet.bak"}), "600 ops\n");
  EXPECT_THAT(step("trelm fleet server add tokyo --ssh root@203.0.113.7").output, HasSubstr("✓ tokyo is part of the fleet\n"));
  // Alice's credential on the server and her QR code; then her code again as text, with no
  // second credential.
  const auto& qr = step("trelm fleet member add alice");
  EXPECT_THAT(qr.output, HasSubstr("✓ tokyo now accepts alice\n"));
  EXPECT_THAT(qr.output, HasSubstr(kHalfBlock));
  const auto& link = step("trelm fleet member add alice --format link");
  EXPECT_THAT(link.output, HasSubstr("✓ tokyo already has alice's credential\n"));
  const std::size_t code_at = link.output.find("\ntrelm://");
  ASSERT_NE(code_at, std::string::npos) << link.output;
  const std::string code = link.output.substr(code_at + 1, link.output.find('\n', code_at + 1) - code_at - 1);
  // One device of hers with a code of its own, its slots put on the server beside her own
  // credential.
  const auto& device = step("trelm fleet device add --for alice --name \"Alice's Mac\"");
  EXPECT_THAT(device.output, HasSubstr(kHalfBlock));
  EXPECT_THAT(device.output, HasSubstr("This code adds one device only."));
  EXPECT_THAT(Record(), HasSubstr("\"Alice's Mac\""));
  EXPECT_EQ(NewUUIDs(before).count(alice_uuid), 1u);
  EXPECT_EQ(NewUUIDs(before).count(device_uuid), 1u);
  const auto& status = step("trelm fleet status");
  EXPECT_THAT(status.output, HasSubstr("  tokyo  (ssh root@" + server_ip_ + ")\n"));
  EXPECT_THAT(status.output, HasSubstr("  alice  1 devices, 4 spare\n"));

  // On Alice's Mac, with her code: each line typed into her terminal, each question answered.
  ASSERT_NO_FATAL_FAILURE(PrepareAlicesMac());
  std::set<std::string> member_lines;
  for (const ReadmeLine& line : blocks[1]) member_lines.insert(line.command);
  const auto typed = [&](const std::string& command, const std::string& question = "") {
    EXPECT_TRUE(member_lines.contains(command)) << "the README no longer says " << command;
    std::string line = command;
    if (auto at = line.find(kReadmeCode); at != std::string::npos) line.replace(at, kReadmeCode.size(), code);
    const std::string ended = Type(line);
    if (!question.empty()) {
      EXPECT_TRUE(alices_terminal_->WaitFor(question + " [y/N] ", 120s)) << alices_terminal_->Pane();
      alices_terminal_->Type("y");
      alices_terminal_->Press("Enter");
    }
    EXPECT_TRUE(alices_terminal_->WaitFor(ended, 300s)) << alices_terminal_->Pane();
    const std::string pane = alices_terminal_->Pane();
    const std::size_t from = pane.rfind(line);
    return pane.substr(from == std::string::npos ? 0 : from);
  };
  const std::string joined = typed("sudo trelm fleet join 'trelm://…'",
                                   "Join Ada's trelm as alice? trelm is not set up on this machine yet: this sets it up "
                                   "with Ada's servers and turns protection on.");
  EXPECT_THAT(joined, HasSubstr("Setting up trelm with Ada's server tokyo…\n"));
  EXPECT_THAT(joined, HasSubstr("✓ joined Ada's trelm as alice\n"));
  EXPECT_THAT(joined, HasSubstr("✓ this device shows up on the admin's Devices page within a few minutes\nwalked1 ended=0\n"));
  EXPECT_THAT(alice_.InsideOutput({"cat", "/etc/trelm/config.yaml"}), HasSubstr(alice_uuid + "@" + server_ip_));
  const std::string status_there = typed("trelm fleet status");
  EXPECT_THAT(status_there, HasSubstr("Member of Ada's trelm as alice\nLast update applied: "));
  EXPECT_THAT(status_there, HasSubstr("ended=0\n"));
  const std::string reported =
      typed("trelm fleet report --site app.example --note \"login hangs\" --record 30", "Send this to Ada?");
  for (const char* shown : {"This is what will be sent to your admin:", "    login hangs\n", "  Site: app.example\n",
                            "  Recording: 30 seconds of which apps connected where\n", "✓ sent to Ada\n", "ended=0\n"}) {
    EXPECT_THAT(reported, HasSubstr(shown));
  }

  // Back on the administrator's Mac, the commands the section names after it.
  // The README's words one space apart, however its lines wrap.
  const std::string readme = base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/README.md").value_or("");
  std::string prose;
  for (const std::string_view word : base::Fields(readme)) prose.append(word).append(" ");
  const auto named = [&](const std::string& command) {
    EXPECT_THAT(prose, HasSubstr("`" + command + "`"));
    return command;
  };
  base::ProcessResult members;
  EXPECT_TRUE(WaitUntil([&] {
    members = Walk(named("trelm fleet members --refresh"));
    return members.output.find(kAlicesMac) != std::string::npos;
  }, 150s)) << Said(members);
  EXPECT_THAT(members.output, HasSubstr("  alice  1 device\n    Alice\u2019s MacBook  darwin  trelm "));
  const auto reports = Walk(named("trelm fleet reports"));
  EXPECT_THAT(reports.output, HasSubstr("  alice  on Alice\u2019s MacBook  just now  site app.example  with a recording\n"));
  EXPECT_THAT(reports.output, HasSubstr("\"login hangs\""));
  const std::size_t id_at = reports.output.find("  new  ");
  ASSERT_NE(id_at, std::string::npos) << reports.output;
  const std::string id = reports.output.substr(id_at + 7, 32);
  const std::string show = named("trelm fleet report show <id>");
  const auto shown = Walk(show.substr(0, show.find('<')) + id);
  EXPECT_EQ(shown.exit_code, 0) << Said(shown);
  EXPECT_THAT(shown.output, HasSubstr("login hangs"));
  // The named device cut off by its id, then alice altogether; the repair puts back what is left.
  const std::string device_rm = named("trelm fleet device rm alice <device id>");
  const auto removed = Walk(device_rm.substr(0, device_rm.find('<')) + device_id);
  EXPECT_EQ(removed.exit_code, 0) << Said(removed);
  EXPECT_EQ(ServerUUIDs().count(device_uuid), 0u) << Said(removed);
  EXPECT_EQ(ServerUUIDs().count(alice_uuid), 1u);
  const auto revoked = Walk(named("trelm fleet member rm alice"));
  EXPECT_EQ(revoked.exit_code, 0) << Said(revoked);
  EXPECT_THAT(revoked.output, HasSubstr("✓ alice is revoked: every device of theirs is cut off\n"));
  EXPECT_EQ(ServerUUIDs().count(alice_uuid), 0u);
  const auto repaired = Walk(named("trelm fleet server repair"));
  EXPECT_EQ(repaired.exit_code, 0) << Said(repaired);
  EXPECT_THAT(repaired.output, HasSubstr("✓ every fleet server has everyone's credentials and its store on\n"));
  ASSERT_NO_FATAL_FAILURE(alice_.Protect("/v1/down"));
  EXPECT_EQ(Curl("root", "POST", "/v1/down", "", 120s).first, 200);
}

// A fleet of 1,000 people with five device slots each, made before the Guardian starts, and a
// new server put in place for all of them: 6,000 credentials in lines of at most 400, each line
// one restart of the server, and the Guardian's record of them a thousand a request. The figure
// is the whole command's time, under three minutes; the lines over ssh take most of it.
class FleetFiguresE2ETest : public FleetOverSSHE2ETest {
 protected:
  static constexpr int kMembers = 1000;
  static constexpr int kSlots = 5;

  void BeforeGuardian() override {
    guardian::adminState state = guardian::newAdminState("Ops");
    // Everyone is already on s2, so each person's shared credential goes to s1 beside the slots'.
    state.servers.push_back({.id = guardian::randomHex(8), .name = "s2", .ssh = Login("nopass")});
    const std::vector<std::string> on_s2 = {state.servers.front().id};
    for (int i = 0; i < kMembers; ++i) {
      guardian::adminMember member = guardian::newAdminMember("member-" + std::to_string(i));
      member.ready = on_s2;
      for (int j = 0; j < kSlots; ++j) {
        member.slots.push_back(
            {.id = guardian::randomHex(8), .cred = guardian::newMemberCredential(), .ready = on_s2, .state = "spare"});
      }
      state.members.push_back(std::move(member));
    }
    ASSERT_TRUE(base::MkdirAll(std::filesystem::path(guardian::adminStatePath(config_)).parent_path().string(), 0700));
    ASSERT_TRUE(guardian::saveAdminState(guardian::adminStatePath(config_), state));
  }

  // The server's trelm behind a wrapper that notes each run's arguments: the fleet-member runs
  // and the service's starts.
  void NoteServerRuns() {
    ASSERT_NO_FATAL_FAILURE(WrapServerTrelm("echo \" $*\" >> /usr/local/bin/trelm.runs"));
  }
  int Runs(const std::string& what) {
    const std::string runs = vps_.VPSFile("/usr/local/bin/trelm.runs");
    int count = 0;
    for (auto at = runs.find(what); at != std::string::npos; at = runs.find(what, at + 1)) ++count;
    return count;
  }
};

TEST_F(FleetFiguresE2ETest, AServerAddedToAThousandPeopleWithFiveSlotsEach) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(NoteServerRuns());
  const auto start = std::chrono::steady_clock::now();
  const auto added = Fleet({"server", "add", "s1", "--ssh", Login("root")}, "", std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(added.exit_code, 0) << Said(added).substr(0, 4000) << GuardianLog().substr(0, 4000);
  EXPECT_THAT(added.output, HasSubstr("✓ s1 now accepts everyone's devices\n"));
  const std::size_t installed = ServerUUIDs().size();
  // The probe is a fleet-member run of its own.
  const int lines = Runs(" server fleet-member add --stdin\n") - 1;
  const int restarts = Runs(" serve -c ");
  std::printf("fleet server add: %d credentials in %d lines, %d restarts, %.1f s\n", kMembers * (kSlots + 1),
              lines, restarts, seconds);
  EXPECT_EQ(installed, static_cast<std::size_t>(kMembers * (kSlots + 1) + 1)) << "every credential and the server's own";
  EXPECT_EQ(lines, (kMembers * (kSlots + 1) + 399) / 400);
  EXPECT_LT(seconds, 180.0);
}

}  // namespace
}  // namespace trelm::e2e
