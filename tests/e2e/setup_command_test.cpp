// `trelm setup` as a new user runs it: in a client namespace with its system folders private
// and launchd the macOS stand-in's, a real Shadowsocks server and a health-probe server on the
// other side of its only link, and the sing-box stand-in as the configured core (this build
// carries none). setup checks the server, writes the configuration, installs itself and the
// Guardian's unit, and `trelm up` then protects with that configuration, under a capture of the
// client's link.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "pid_namespace.h"
#include "wait_until.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "trelmlink/code.h"
#include "yaml/line_diff_testing.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::NetNamespace;

constexpr char kSecret[] = "setup-command-secret";
constexpr char kConfig[] = "/etc/trelm/config.yaml";

// Inside sets code to -1 and err to the reason when running the command gave no result, so a check
// for exit code 1 is not met by a command that never ran.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class SetupCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip inside a called function returns only from that function, so SetUp has to look for it
    // and return itself.
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "python3", "runuser", "v2ray"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The default setting reaches only interfaces created after it, so it has to be in place
    // before AddVeth creates the server's end of the link.
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.236." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    second_ip_ = subnet + "3";
    // At most five digits, so a name such as "suc" plus the tag has eight characters at most and
    // fits Linux's limit of 15 for an interface name.
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "suc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = "sus" + tag, .address = server_ip_ + "/24"}, server_.get()));
    // With the default route on the captured link, a packet that goes round the proxy crosses that
    // link too and shows up in the capture.
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    // A second server the user may move to; nothing serves Shadowsocks there.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", second_ip_ + "/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    // Without this wait the first connectivity check could fail just because ss-server is still
    // starting.
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
    // Some tests run trelm as the user daemon with a home below this folder, and that user must be
    // able to pass through it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    // The mounts come before the folders made below, which would otherwise be covered by them. The
    // commands then find these places empty at the start of each test.
    for (const char* folder : {"/var/log", "/Library", "/usr/local/bin"}) {
      ASSERT_TRUE(pid_ns_->MountTmpfs(folder, 0755));
    }
    // A Mac's own folders; nothing of trelm's is in them yet.
    ASSERT_EQ(Inside({"mkdir", "-m", "0755", "/Library/LaunchDaemons", "/Library/Logs"}).code, 0);
    ASSERT_EQ(Inside({"chmod", "0755", "/etc/trelm", "/var/run/trelm", "/var/lib/trelm"}).code, 0);
    ASSERT_TRUE(pid_ns_->BindResolverFile(resolv_));
    // Taken once the link and its default route exist and before the first trelm command, so any
    // later difference comes from the commands under test. The capture starts last and leaves out
    // the traffic of the preparation above.
    tables_before_ = testsupport::RoutingTables(*client_);
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  void TearDown() override {
    // The capture and the process namespace were both started on client_, so they end before the
    // members' destructors remove it. TearDown also runs after a skip or a failed SetUp, when
    // these pointers may still be null and reset does nothing.
    capture_.reset();
    pid_ns_.reset();
  }

  // Each command of a test gets the same state folder and resolver file, so what one command
  // leaves there is what the next one finds. pid_ns_ must be set, which holds once SetUp has
  // passed.
  base::ProcessSpec Spec(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }
  // A non-zero exit is an ordinary result here. Only an error from RunProcess becomes code -1, and
  // its message goes to err so that a failed assertion can show it.
  Ran Inside(std::vector<std::string> argv, std::chrono::seconds limit = 150s) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, Spec(std::move(argv)));
    cancel();
    if (!ran) return {.code = -1, .out = "", .err = ran.error().message()};
    return {.code = ran->exit_code, .out = ran->output, .err = ran->error_output};
  }
  Ran Trelm(std::vector<std::string> args) const {
    args.insert(args.begin(), TRELM_EXE_PATH);
    return Inside(std::move(args));
  }
  // A missing file reads as an empty string, since only cat's output is returned. Tests that need
  // to know whether the file exists therefore ask with test -e.
  std::string Config() const { return Inside({"cat", kConfig}).out; }
  // The text goes through dir_ and is copied by a command inside, because /etc/trelm is private to
  // the client. A failed ASSERT ends this helper only, and the calling test goes on.
  void PutConfig(const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("put.yaml"), text, {.mode = 0600}));
    ASSERT_EQ(Inside({"cp", dir_.Join("put.yaml"), kConfig}).code, 0);
  }

  // Only the host varies. Method, password and port are those of the running server, so a link to
  // second_ip_ is well formed and fails only for want of a server there.
  std::string Link(const std::string& host) const {
    return trelmlink::Encode(e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, host, e2e::kSSPort));
  }

  void ExpectNoLeakAndTablesAsBefore() {
    EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_, second_ip_}), IsEmpty()) << "a packet left outside the proxy server";
  }

  base::TempDir dir_;
  // Its initialiser uses dir_, so it has to stay declared after it.
  std::string resolv_ = dir_.Join("resolv.conf");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  // Built on server_ and declared after it: members are destroyed in reverse order, so the peers
  // go before the namespace they run in.
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  // Borrowed from peers_. It is kept so that a test can stop the proxy server while the other
  // peers go on.
  base::Process* proxy_ = nullptr;
  std::string server_ip_;
  std::string second_ip_;
  std::string physical_;
  std::string tables_before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

// It names a core but no server, so the first setup has a line to add, and the expected file is
// this text plus that line.
constexpr char kCore[] = "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n";

TEST_F(SetupCommandTest, SetupWritesInstallsAndUpProtects) {
  const std::string link = Link(server_ip_);
  PutConfig(kCore);
  const Ran setup = Trelm({"setup", link});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  // The match stops before the number, since the latency is measured and differs from run to run.
  EXPECT_THAT(setup.out, HasSubstr("⏳ Checking connectivity…\n✅ Server reachable, latency "));
  EXPECT_THAT(setup.out, HasSubstr("• Everything else in the config (routing policy, mode, lists…) is untouched\n"));
  EXPECT_THAT(setup.out, HasSubstr("✅ trelm installed at /usr/local/bin/trelm, config written to /etc/trelm/config.yaml, "
                                   "service installed. Next: trelm up\n"));
  const auto lines = yaml::testing::Lines(setup.out);
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::StartsWith("Problem reports: "));
  EXPECT_THAT(setup.err, testing::Not(HasSubstr("bare link"))) << "a trelm:// link is no bare link";
  EXPECT_EQ(Config(), std::string(kCore) + "server: " + link + "\n");
  // Owner and octal mode: only root may read the configuration, whose link holds the server's
  // password, while the installed program below may be run by everybody.
  EXPECT_EQ(Inside({"stat", "-c", "%u %a", kConfig}).out, "0 600\n");
  EXPECT_EQ(Inside({"stat", "-c", "%u %a", "/usr/local/bin/trelm"}).out, "0 755\n");
  EXPECT_EQ(Inside({"cmp", TRELM_EXE_PATH, "/usr/local/bin/trelm"}).code, 0);
  EXPECT_EQ(Inside({"test", "-f", "/Library/LaunchDaemons/com.orvane.trelm.guard.plist"}).code, 0);
  // test exits with 1 when the path does not exist, so this says that the check removed the
  // configuration it had written for the core.
  EXPECT_EQ(Inside({"test", "-e", "/var/lib/trelm/sing-box-probe.json"}).code, 1);

  // A second run with a link to another server replaces only the server line; the UDP
  // transport that came with the first server is reported as stale.
  const std::string before = std::string(kCore) + "server: " + link + "\nudp:\n    transport: " +
                             trelmlink::Encode("hysteria2://pw@" + server_ip_ + ":443") + "\n";
  PutConfig(before);
  const std::string moved = Link(second_ip_);
  // No Shadowsocks server answers at second_ip_, so the connectivity check can't pass. Without
  // --strict the run still has to exit with 0 and write the new link.
  const Ran again = Trelm({"setup", moved});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_THAT(again.out,
              HasSubstr("⚠ The UDP transport still points at the old server " + server_ip_ +
                        " — it came with the previous machine, which is no longer your exit\n"
                        "  Consequence: UDP (WeChat voice, QUIC, NTP) gets blocked fail-closed across the board, "
                        "while trelm status still says Protected\n"
                        "  What to do: re-run setup with the new server's UDP link — sudo trelm setup --udp "
                        "<hysteria2://…> <trelm://…> (the flag MUST come before the link),\n"
                        "        or delete the udp.transport line from /etc/trelm/config.yaml (UDP then moves to "
                        "the main transport)\n"));
  // The matcher takes the whole difference, so a reordered, reformatted or dropped line elsewhere
  // would add an element and fail.
  EXPECT_THAT(yaml::testing::LineDiff(before, Config()),
              testing::UnorderedElementsAre("-server: " + link, "+server: " + moved));

  // Back to the first server, since protection needs one that answers, and without the udp section
  // of the previous step.
  PutConfig(std::string(kCore) + "server: " + link + "\nglobal: true\n");
  const Ran up = Trelm({"up"});
  EXPECT_EQ(up.code, 0) << up.out << up.err;
  const Ran status = Trelm({"status", "--json"});
  // The quotes are part of the match, so a longer word that merely ends in "protected" does not
  // pass.
  EXPECT_THAT(status.out, HasSubstr("\"protected\"")) << status.out;
  // Protection is taken down within the test because the routing tables are compared with their
  // first state at the end.
  const Ran down = Trelm({"down"});
  EXPECT_EQ(down.code, 0) << down.out << down.err;

  // --force writes the first configuration afresh.
  const Ran fresh = Trelm({"setup", "--force", link});
  ASSERT_EQ(fresh.code, 0) << fresh.out << fresh.err;
  // The singbox_bin line is gone as well, so the --udp run below starts from a file that names no
  // core and still has to exit with 0.
  EXPECT_EQ(Config(), "server: " + link + "\nglobal: true\nkillswitch: true\n");

  // --udp on that file adds the UDP transport and changes nothing else.
  const std::string fresh_file = Config();
  // The password is a string found nowhere else, so the search through both output streams below
  // shows whether setup printed it.
  const std::string udp_link = "hysteria2://udp-s3cret@" + server_ip_ + ":443";
  const Ran split = Trelm({"setup", "--udp", udp_link, link});
  ASSERT_EQ(split.code, 0) << split.out << split.err;
  EXPECT_THAT(split.out, HasSubstr("⚡ Split by kind: UDP uses a dedicated transport ("));
  EXPECT_THAT(split.out, HasSubstr("• Main transport unchanged: "));
  // The file had no udp section, so nothing stands before the arrow as the old value.
  EXPECT_THAT(split.out, HasSubstr("• UDP transport:  → "));
  EXPECT_THAT(split.out + split.err, testing::Not(HasSubstr("udp-s3cret")));
  EXPECT_THAT(yaml::testing::LineDiff(fresh_file, Config()),
              testing::UnorderedElementsAre("+udp:", "+    transport: " + trelmlink::Encode(udp_link)));
  ExpectNoLeakAndTablesAsBefore();
}

TEST_F(SetupCommandTest, AStoppedServerWarnsUnlessStrict) {
  // Waiting for the killed process makes sure its port is closed before the check starts.
  ASSERT_TRUE(proxy_->Kill());
  (void)proxy_->Wait();
  PutConfig(kCore);
  const std::string link = Link(server_ip_);
  const auto start = std::chrono::steady_clock::now();
  const Ran strict = Trelm({"setup", "--strict", link});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(strict.code, 1);
  EXPECT_THAT(strict.err, HasSubstr("connectivity check failed: no connection within 15s ("));
  // The two bounds belong together: a refused connection must not end the check early, since the
  // server may yet come up, and starting and stopping the core may add at most 1.5 seconds to the
  // 15.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 16500ms) << "the check ends with its time-out";
  EXPECT_EQ(Config(), kCore) << "nothing is written";
  EXPECT_EQ(Inside({"test", "-e", "/var/lib/trelm/sing-box-probe.json"}).code, 1);
  EXPECT_EQ(Inside({"pgrep", "-f", "sing-box|v2ray"}).code, 1) << "the check's core outlived it";

  const Ran lenient = Trelm({"setup", link});
  EXPECT_EQ(lenient.code, 0) << lenient.out << lenient.err;
  // The escapes are the warning sign and the invisible variation selector after it; both have to
  // be in the output.
  EXPECT_THAT(lenient.err, HasSubstr("\u26a0\ufe0f  Connectivity check did not pass (the config is written anyway, so "
                                     "you can look into it later): no connection within 15s ("));
  EXPECT_EQ(Config(), std::string(kCore) + "server: " + link + "\n");
  ExpectNoLeakAndTablesAsBefore();
}

// This build carries no proxy core: a Shadowsocks link set up with none configured is told
// which core it needs and how to add it, and nothing is written.
TEST_F(SetupCommandTest, WithoutAProxyCoreTheSentenceNamesItAndHowToAddIt) {
  // No PutConfig comes first, so there is neither a configuration file nor a singbox_bin setting
  // to fall back on.
  const Ran setup = Trelm({"setup", "--strict", Link(server_ip_)});
  EXPECT_EQ(setup.code, 1) << setup.out;
  EXPECT_THAT(setup.err, HasSubstr("this shadowsocks link is carried by the sing-box proxy core, "
                                   "and this build of trelm carries none. Add one: build trelm "
                                   "with -DTRELM_SINGBOX_BIN="));
  EXPECT_THAT(setup.err, testing::Not(HasSubstr("reality")));
  EXPECT_EQ(Inside({"test", "-e", kConfig}).code, 1) << "nothing is written";
  const Ran probe = Trelm({"probe", Link(server_ip_)});
  EXPECT_EQ(probe.code, 1);
  EXPECT_THAT(probe.err, HasSubstr("this shadowsocks link is carried by the sing-box proxy core"));
  ExpectNoLeakAndTablesAsBefore();
}

TEST_F(SetupCommandTest, AProbeAfterARootRunTellsHowToTakeTheCacheBack) {
  const std::string home = dir_.Join("home");
  // This stands for the earlier run as root: the folders made here belong to uid 0, and mode 0755
  // lets daemon enter them but not write.
  ASSERT_EQ(Inside({"mkdir", "-p", home + "/Library/Caches/trelm"}).code, 0);
  ASSERT_EQ(Inside({"chmod", "-R", "0755", home}).code, 0);
  // env sets HOME for the command, so the cache folder is looked for below dir_ and not in
  // daemon's own home. The uid 1 expected in the message is daemon's.
  const Ran probe = Inside({"runuser", "-u", "daemon", "--", "env", "HOME=" + home, TRELM_EXE_PATH, "probe",
                            Link(server_ip_)});
  EXPECT_EQ(probe.code, 1);
  const std::string folder = home + "/Library/Caches/trelm";
  EXPECT_THAT(probe.err, HasSubstr("the cache directory " + folder + " is owned by uid 0, not by you (uid 1)"));
  EXPECT_THAT(probe.err, HasSubstr("Fix: sudo chown -R $(id -u):$(id -g) " + folder));
  ExpectNoLeakAndTablesAsBefore();
}

// `trelm probe` as an ordinary user, from a build that carries the sing-box stand-in as its
// core: it unpacks the core into the user's cache folder and checks the real server; against a
// port nothing serves it fails when its time-out ends, leaving neither its core file nor a
// core behind.
TEST_F(SetupCommandTest, AProbeByAnOrdinaryUserAnswersWithinItsTimeOutAndLeavesNothing) {
  const std::string home = dir_.Join("prober");
  // Here daemon owns its home, unlike in the test before, so the probe can create the cache
  // folders itself.
  ASSERT_EQ(Inside({"install", "-d", "-o", "daemon", "-m", "0755", home}).code, 0);
  const auto probe = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"runuser", "-u", "daemon", "--", "env", "HOME=" + home,
                                     TRELM_STANDIN_CORES_EXE_PATH, "probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Inside(std::move(argv));
  };
  const std::string cache = home + "/Library/Caches/trelm";

  const Ran working = probe({Link(server_ip_)});
  ASSERT_EQ(working.code, 0) << working.out << working.err;
  EXPECT_THAT(working.out, testing::StartsWith("⏳ Checking connectivity…\n✅ Server reachable, latency "));
  EXPECT_EQ(Inside({"stat", "-c", "%U", cache + "/sing-box"}).out, "daemon\n") << "the core is the user's own";

  // The host is up but nothing listens on the next port, so connections are refused at once, and
  // only the time-out decides when the probe gives up.
  const std::string dead = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort + 1);
  const auto start = std::chrono::steady_clock::now();
  const Ran refused = probe({"--timeout", "3s", trelmlink::Encode(dead)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("connectivity check failed: no connection within 3s ("));
  const std::string credential = dead.substr(5, dead.find('@') - 5);
  EXPECT_THAT(refused.err, testing::Not(HasSubstr(credential)));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms) << "the probe ends with its time-out";
  EXPECT_EQ(Inside({"test", "-e", cache + "/sing-box-probe.json"}).code, 1);
  EXPECT_EQ(Inside({"pgrep", "-f", "sing-box|v2ray"}).code, 1) << Inside({"ps", "-eo", "pid,ppid,args"}).out;
  ExpectNoLeakAndTablesAsBefore();
}

// A bundle made by `trelm trelmlink` is set up as two transports, main first.
TEST_F(SetupCommandTest, ABundleBecomesTwoTransports) {
  const std::string main = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort);
  const std::string spare = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, second_ip_, e2e::kSSPort);
  const Ran bundled = Trelm({"trelmlink", main, spare});
  ASSERT_EQ(bundled.code, 0) << bundled.err;
  const std::string bundle(base::TrimSpace(bundled.out));
  EXPECT_EQ(bundled.out.find('\n'), bundled.out.size() - 1) << "one line: " << bundled.out;
  EXPECT_TRUE(bundle.starts_with("trelm://")) << bundle;

  PutConfig(kCore);
  const Ran setup = Trelm({"setup", "--force", bundle});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("🔀 Multiple transports: 2, with automatic failover (the main one comes first)\n"));
  // The order of the arguments to trelmlink becomes the order of the list, and each link is stored
  // encoded on its own although they arrived as one bundle.
  EXPECT_EQ(Config(), "transports:\n    - " + trelmlink::Encode(main) + "\n    - " + trelmlink::Encode(spare) +
                          "\nglobal: true\nkillswitch: true\n");
  ExpectNoLeakAndTablesAsBefore();
}

// `trelm setup` killed at random moments of its run, fifty times: the configuration it
// replaces the transports of is always whole, the old one or the new one, and the next run
// edits it again.
TEST_F(SetupCommandTest, ASetupKilledAtRandomMomentsLeavesTheOldOrTheNewFile) {
  // Many rules make the read-modify-write a good part of the run.
  std::string rules = "rules:\n  - direct:\n";
  for (int i = 0; i < 20000; ++i) rules += "      - d" + std::to_string(i) + ".example\n";
  // Both links lead to the same working server and differ only in the "#again" name, so the check
  // passes either way while the written line shows which run replaced it.
  const std::string links[] = {Link(server_ip_), trelmlink::Encode(e2e::ShadowsocksLink(
                                                     e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) + "#again")};
  const auto with = [&](const std::string& link) { return std::string(kCore) + "server: " + link + "\n" + rules; };
  PutConfig(with(links[0]));

  // A whole run first, for how long one takes.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Trelm({"setup", links[1]}).code, 0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(Config(), with(links[1]));

  std::mt19937 random(std::random_device{}());
  // From zero to the length of a whole run, so a kill can fall before the check, during the write
  // or after the end.
  std::uniform_int_distribution<long> delay_us(0, run_us.count());
  int replaced = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // The whole run above left links[1], so round 0 begins with a real change to links[0].
    const std::string& link = links[round % 2];
    const std::string before = Config();
    const long delay = delay_us(random);
    // $! is the background setup. The microseconds are padded to six digits: a delay of 2034567
    // becomes "sleep 2.034567", where unpadded digits would give 2.34567. If setup has already
    // ended, kill fails and the shell just goes on to wait.
    const Ran killed = Inside({"sh", "-c",
                               fmt::format("{} setup '{}' >/dev/null 2>&1 & sleep {}.{:06}; kill -9 $!; wait",
                                           TRELM_EXE_PATH, link, delay / 1000000, delay % 1000000)});
    ASSERT_NE(killed.code, -1) << killed.err;
    const std::string after = Config();
    EXPECT_TRUE(after == before || after == with(link)) << "a torn configuration: " << after.substr(0, 400);
    // Counts visible changes only. When a killed round left the old link, the next round may write
    // the link already there, which looks the same as no write.
    if (after != before) ++replaced;
  }
  std::cout << replaced << " of 50 killed runs had replaced the transports\n";
  // Nothing a killed run leaves behind, such as a lock or a half-written side file, may keep the
  // next one from working.
  const Ran last = Trelm({"setup", links[0]});
  EXPECT_EQ(last.code, 0) << last.out << last.err;
  EXPECT_EQ(Config(), with(links[0]));
  EXPECT_EQ(Inside({"test", "-e", "/etc/trelm/config.yaml.tmp"}).code, 1) << "a side file left by a killed run";
  // A run killed while it checked the server takes its core with it.
  EXPECT_TRUE(e2e::WaitUntil([&] { return Inside({"pgrep", "-f", "sing-box|v2ray"}).code == 1; }, 5s))
      << Inside({"ps", "-eo", "pid,ppid,args"}).out;
  ExpectNoLeakAndTablesAsBefore();
}

}  // namespace
}  // namespace trelm
