// The everyday commands as a person types them: the real `trelm` command line, run as the
// owner (an ordinary user) unless said otherwise, against a real `trelm guardian` protecting a
// client namespace whose only link leads to two real ss-servers and a web server that logs
// which address each request came from. A capture on the client's physical veth runs for the
// whole test, and the routing tables and rules end as they began.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr int kLoggedWebPort = 8081;
constexpr int kDeadPort = 8390;

class EverydayCommandsTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    second_ip_ = server_ip_.substr(0, server_ip_.rfind('.')) + ".3";
    const std::string server_end = "gds" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", second_ip_ + "/24", "dev", server_end}));
    // The second proxy server leaves from its own address, so the web server's log names it.
    peers_->Serve(
        ShadowsocksServer(second_ip_, kSSPort, kSecret, {"-d", server_ip_, "-b", second_ip_}));
    peers_->Serve({"python3", "-u", "-m", "http.server", std::to_string(kLoggedWebPort), "--bind",
                   web_ip_, "--directory", dir_.Join("www")},
                  &web_log_);
    ASSERT_TRUE(WaitAccepting(*client_, second_ip_, kSSPort));
    ASSERT_TRUE(WaitAccepting(*client_, web_ip_, kLoggedWebPort));
    ASSERT_TRUE(base::WriteFileAtomic(
        config_,
        "servers:\n  - name: alpha\n    link: \"" + Link(server_ip_, kSSPort) +
            "\"\ncurrent: alpha\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
            "\nowner_uid: " +
            std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n",
        {.mode = 0644}));
    tables_before_ = Tables();
    StartCapture();
  }

  void TearDown() override {
    if (capture_ && !IsSkipped()) {
      ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
      EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl(allowed_peers_), testing::IsEmpty());
    }
    GuardianDaemonFixture::TearDown();
  }

  std::string Link(const std::string& ip, int port) const {
    return ShadowsocksLink(kSSMethod, kSecret, ip, port);
  }

  struct Ran {
    int code = -1;
    std::string output;
  };
  // `trelm <args>` inside the client as `user`, standard output and error together.
  Ran Trelm(const std::string& user, std::vector<std::string> args,
            std::chrono::seconds limit = 120s) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", TRELM_EXE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = RunInside(argv, limit);
    if (!ran) return {-1, ran.error().message()};
    return {ran->exit_code, ran->output};
  }

  void TurnOn() {
    auto up = Curl("root", "POST", "/v1/up");
    ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
    FollowResolverFile();
  }

  // Protection off through the Guardian, then the Guardian ended as launchd ends it; the tables
  // are then as they began.
  void TurnOffAndStop() {
    auto down = Curl("root", "POST", "/v1/down");
    ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
    (void)guardian_->Wait();
    EXPECT_EQ(Tables(), tables_before_) << GuardianLog() << CoreLog();
  }

  // The page by name; the web server's log line for it names the peer it saw.
  std::string FetchAndPeer() {
    web_log_.Clear();
    auto page = RunInside({"curl", "-sS", "--max-time", "20",
                           "http://web.test:" + std::to_string(kLoggedWebPort) + "/index.html"});
    if (!page || !page->Success())
      return "fetch failed: " + (page ? page->output : page.error().message());
    if (!web_log_.WaitFor("GET /index.html", 5000ms)) return "not logged";
    const std::string text = web_log_.Text();
    return text.substr(0, text.find(' '));
  }

  std::string second_ip_;
  LineLog web_log_;
  std::string tables_before_;
  std::vector<std::string> allowed_peers_;
};

TEST_F(EverydayCommandsTest, ServerCommands) {
  allowed_peers_ = {server_ip_, second_ip_};
  StartGuardian();
  TurnOn();

  const Ran listed = Trelm(kOwner, {"server", "list"});
  EXPECT_EQ(listed.code, 0) << listed.output;
  EXPECT_THAT(listed.output, StartsWith("Configured servers (● = in use):\n ● alpha "));
  EXPECT_THAT(listed.output, HasSubstr("Latency was not measured"));

  const Ran tested = Trelm(kOwner, {"server", "list", "--test"});
  EXPECT_EQ(tested.code, 0) << tested.output;
  EXPECT_THAT(tested.output, testing::ContainsRegex(" ● alpha +" + server_ip_ + " +[0-9]+ ms\n"));
  EXPECT_THAT(tested.output, testing::Not(HasSubstr("Latency was not measured")));

  const Ran added = Trelm(kOwner, {"server", "add", Link(second_ip_, kSSPort), "--name", "home",
                                   "--udp", Link(second_ip_, kSSPort)});
  EXPECT_EQ(added.code, 0) << added.output;
  EXPECT_EQ(added.output, "✓ Added home. Switch to it with: sudo trelm server use home\n");
  EXPECT_EQ(FetchAndPeer(), web_ip_) << "the first server leaves from the web server's own host";

  const Ran used = Trelm(kOwner, {"server", "use", "home"});
  EXPECT_EQ(used.code, 0) << used.output << GuardianLog();
  EXPECT_EQ(used.output, "✓ Switched to home (" + second_ip_ +
                             ") and confirmed — your traffic now leaves through it.\n");
  EXPECT_EQ(FetchAndPeer(), second_ip_);

  ASSERT_EQ(Trelm(kOwner, {"server", "add", Link(second_ip_, kDeadPort), "--name", "dead"}).code,
            0);
  const Ran dead = Trelm(kOwner, {"server", "use", "dead"});
  EXPECT_EQ(dead.code, 1) << dead.output;
  // The Guardian could not bring the dead server's tunnel up and put home back: the sentence
  // names the server kept and advises no reconnect, which would change nothing.
  EXPECT_THAT(dead.output, HasSubstr("nothing was switched: trelm could not reach dead (" +
                                     second_ip_ + ") ("));
  EXPECT_THAT(dead.output, HasSubstr("so it kept home. Your traffic still leaves through home"));
  EXPECT_THAT(dead.output, testing::Not(HasSubstr("trelm down")));
  EXPECT_EQ(FetchAndPeer(), second_ip_) << "traffic stays on the server that worked";
  EXPECT_THAT(Trelm(kOwner, {"server", "list"}).output, HasSubstr(" ● home "))
      << "the configuration names the server kept";

  const Ran current = Trelm(kOwner, {"server", "rm", "home"});
  EXPECT_EQ(current.code, 1);
  EXPECT_THAT(current.output,
              HasSubstr("home is the server you are using now; switch to another one first"));

  const Ran unasked = Trelm(kOwner, {"server", "auto-switch", "on"});
  EXPECT_EQ(unasked.code, 1);
  EXPECT_THAT(unasked.output, HasSubstr("Switching servers changes your public IP address.\n"));
  EXPECT_THAT(unasked.output,
              HasSubstr("not asked (no terminal): add --yes once you have read the above"));
  const Ran still_asks = Trelm(kOwner, {"server", "auto-switch", "on", "--yes=false"});
  EXPECT_THAT(still_asks.output, HasSubstr("not asked (no terminal)"));
  const Ran on = Trelm(kOwner, {"server", "auto-switch", "on", "--yes"});
  EXPECT_EQ(on.code, 0) << on.output;
  EXPECT_THAT(on.output, StartsWith("Automatic server switching: on\n"));

  const Ran stranger = Trelm(kOtherUser, {"server", "use", "alpha"});
  EXPECT_EQ(stranger.code, 1);
  EXPECT_THAT(stranger.output,
              HasSubstr("the trelm Guardian answered that this user may not do this (a permission "
                        "answer, not a fault)"));
  // Reading the list is refused to a stranger too, and said as a refusal.
  const Ran stranger_list = Trelm(kOtherUser, {"server", "list"});
  EXPECT_THAT(stranger_list.output, HasSubstr("a permission answer"));
  EXPECT_THAT(stranger_list.output, testing::Not(HasSubstr("not answering")));
  // A name over the limit names the limit.
  const Ran long_name =
      Trelm(kOwner, {"server", "add", Link(second_ip_, kSSPort), "--name", std::string(33, 'n')});
  EXPECT_EQ(long_name.code, 1);
  EXPECT_THAT(long_name.output, HasSubstr("a server name is at most 32 bytes"));

  // Bad input: each one line, nothing changed.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"server", "add", Link(second_ip_, kSSPort), "--colour", "x"},
           {"server", "add", Link(second_ip_, kSSPort), "--name"},
           {"server", "add", "a", "b"},
           {"server", "use", "\x1b[2Jwho"},
           {"server", "add", std::string(100 << 10, 'x'), "--name", "big"}}) {
    const Ran refused = Trelm(kOwner, bad);
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_EQ(std::count(refused.output.begin(), refused.output.end(), '\n'), 1) << refused.output;
    EXPECT_EQ(refused.output.find('\x1b'), std::string::npos);
  }
  const Ran after = Trelm(kOwner, {"server", "list"});
  EXPECT_THAT(after.output, HasSubstr(" ● home "));
  EXPECT_THAT(after.output, testing::Not(HasSubstr(" big ")));

  TurnOffAndStop();
  // The Guardian wrote the configuration for root alone: the owner is told both are unreadable.
  const Ran unreadable = Trelm(kOwner, {"server", "list", "--config", config_});
  EXPECT_EQ(unreadable.code, 0) << unreadable.output;
  EXPECT_THAT(unreadable.output,
              StartsWith("The server list could not be read: the trelm Guardian is not "
                         "running: nothing answers on /var/run/trelm/guardian.sock. Run sudo "
                         "trelm doctor, or start it: sudo launchctl kickstart -k "
                         "system/com.orvane.trelm.guard, and " +
                         config_ + " could not be read either.\n"));
  const Ran degraded = Trelm("root", {"server", "list", "--config", config_});
  EXPECT_EQ(degraded.code, 0) << degraded.output;
  EXPECT_THAT(degraded.output,
              StartsWith("Configured servers (● = selected in the config; which one is actually "
                         "running was not asked this time):\n"));
  EXPECT_THAT(degraded.output, HasSubstr(" ● home "));
  EXPECT_THAT(degraded.output,
              HasSubstr("(only what is in the config is shown: the trelm Guardian is not running"));
}

// The real Guardian frozen (SIGSTOP) while it protects: one command of each family that asks
// it ends within seconds with the one line naming it and the next step, and protection holds
// once it runs again.
TEST_F(EverydayCommandsTest, AFrozenGuardianIsNamedByEveryFamily) {
  allowed_peers_ = {server_ip_};
  StartGuardian();
  TurnOn();
  const std::string guardian = GuardianPID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-STOP", guardian}));
  const std::string silent =
      "the trelm Guardian (on /var/run/trelm/guardian.sock) did not answer when asked to report "
      "its status within 5s. Run sudo trelm doctor; if it stays silent, restart it: sudo "
      "launchctl kickstart -k system/com.orvane.trelm.guard\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"server", "use", "alpha"},
           {"server", "auto-switch", "status"},
           {"realtime", "on"},
           {"direct", "add", "example.com"},
           {"egress", "ls"},
           {"egress", "route", "office", "10.99.0.0/16"}}) {
    SCOPED_TRACE(base::JoinStrings(args, " "));
    const auto started = std::chrono::steady_clock::now();
    const Ran ran = Trelm(kOwner, args, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.output, testing::EndsWith(silent)) << ran.output;
  }
  ASSERT_TRUE(InsideSucceeds({"kill", "-CONT", guardian}));
  // nsenter, which waits for the Guardian, stopped itself with it and goes on only when told.
  ASSERT_EQ(::kill(guardian_->pid(), SIGCONT), 0);
  EXPECT_EQ(FetchAndPeer(), web_ip_) << "protection held through the freeze";
  TurnOffAndStop();
}

TEST_F(EverydayCommandsTest, RuleCommands) {
  // A direct rule sends the web server's traffic out of the physical link on purpose.
  allowed_peers_ = {server_ip_, web_ip_};
  StartGuardian();
  TurnOn();
  EXPECT_EQ(FetchAndPeer(), web_ip_)
      << "through the proxy server, which runs on the web server's host";

  const Ran added = Trelm(kOwner, {"direct", "add", "web.test"});
  EXPECT_EQ(added.code, 0) << added.output;
  EXPECT_EQ(added.output,
            "✅ added to the direct allowlist: web.test\n  Applied without a reconnect (the tunnel "
            "was not "
            "interrupted).\n");
  const std::string client_ip = server_ip_.substr(0, server_ip_.rfind('.')) + ".1";
  EXPECT_EQ(FetchAndPeer(), client_ip) << "direct: the client itself";
  const Ran listed = Trelm(kOwner, {"direct", "ls"});
  EXPECT_EQ(listed.output, "direct allowlist (1):\n  web.test\n");

  const Ran removed = Trelm(kOwner, {"direct", "rm", "web.test"});
  EXPECT_EQ(removed.code, 0) << removed.output;
  EXPECT_EQ(FetchAndPeer(), web_ip_) << "back through the proxy server";

  const Ran risky = Trelm(kOwner, {"direct", "add", "mine.github.io"});
  EXPECT_EQ(risky.code, 1);
  EXPECT_THAT(risky.output, StartsWith("⚠ Anyone can register a subdomain"));
  EXPECT_THAT(risky.output, HasSubstr("  (mine.github.io)\n"));
  EXPECT_THAT(
      risky.output,
      HasSubstr("nothing was added: it matches the risk list; add --force if you really want it"));

  for (const std::string bad : {"a b.com", "\"quoted\".com", "https://web.test/"}) {
    const Ran refused = Trelm(kOwner, {"proxy", "add", bad});
    EXPECT_EQ(refused.code, 1) << refused.output;
    EXPECT_THAT(refused.output,
                HasSubstr("nothing was changed: a rule must be a domain, *.domain, IP or CIDR"));
  }
  EXPECT_EQ(Trelm(kOwner, {"proxy", "ls"}).output, "The forced-tunnel list is empty.\n");

  const Ran preset = Trelm(kOwner, {"preset", "apply", "gaming"});
  EXPECT_EQ(preset.code, 0) << preset.output;
  EXPECT_THAT(preset.output, StartsWith("✅ preset gaming applied.\n"));
  EXPECT_EQ(Trelm(kOwner, {"preset", "apply", "GAMING"}).output,
            "• preset gaming is already in effect, nothing changed.\n");
  TurnOffAndStop();
}

TEST_F(EverydayCommandsTest, DNSCommands) {
  allowed_peers_ = {server_ip_};
  StartGuardian();
  TurnOn();
  const Ran status = Trelm("root", {"dns", "status"});
  EXPECT_EQ(status.code, 0) << status.output;
  EXPECT_THAT(status.output, StartsWith("dns supported: true\n"));
  EXPECT_THAT(status.output,
              HasSubstr("servers: 127.0.0.1\nenabled: true\nsaved original: true\n"));
  // The owner may not look into root's folder: the saved original is not called missing.
  const Ran owners = Trelm(kOwner, {"dns", "status"});
  EXPECT_EQ(owners.code, 0) << owners.output;
  EXPECT_THAT(owners.output,
              HasSubstr("saved original: unknown (only root may look; sudo trelm dns status)\n"));

  const Ran pair = Trelm("root", {"router", "pair"});
  EXPECT_EQ(pair.code, 1);
  EXPECT_THAT(pair.output,
              HasSubstr("this machine is not running trelm in router mode, so there is nothing to "
                        "pair with"));

  const Ran refused = Trelm("root", {"dns", "off"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.output,
              HasSubstr("trelm is running and manages system DNS itself, so nothing was changed"));
  EXPECT_EQ(base::ReadFile(resolv_).value_or(""), "nameserver 127.0.0.1\n");

  const std::int64_t core = CorePID();
  ASSERT_TRUE(InsideSucceeds({"kill", "-KILL", GuardianPID()}));
  (void)guardian_->Wait();
  // A service name is one argument to the stand-in's networksetup, never a shell's words.
  const std::string marker = dir_.Join("owned");
  const Ran odd = Trelm("root", {"dns", "off", "--service", "Wi-Fi; touch " + marker});
  EXPECT_EQ(odd.code, 1) << odd.output;
  EXPECT_THAT(odd.output, HasSubstr("networksetup -getdnsservers Wi-Fi; touch " + marker +
                                    ": exit status 1"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  const Ran restored = Trelm("root", {"dns", "off"});
  EXPECT_EQ(restored.code, 0) << restored.output;
  EXPECT_THAT(restored.output,
              testing::EndsWith("enabled: false\nsaved original: false\n✅ macOS system DNS is "
                                "confirmed restored.\n"));
  EXPECT_NE(base::ReadFile(resolv_).value_or(""), "nameserver 127.0.0.1\n");
  // The Core outlived its Guardian; stopped, it takes its routes with it.
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", std::to_string(core)}));
  EXPECT_TRUE(WaitUntil([&] { return !Alive(core); }, 30s));
  EXPECT_EQ(Tables(), tables_before_) << CoreLog();
}

// A UDP echo server beyond the proxy server: blocked with realtime off (the Core counts it),
// answered through the tunnel with realtime on.
TEST_F(EverydayCommandsTest, RealtimeCommands) {
  allowed_peers_ = {server_ip_};
  StopProxy();
  proxy_ = peers_->Serve(ShadowsocksServer(server_ip_, kSSPort, kSecret, {"-d", server_ip_, "-u"}));
  ASSERT_TRUE(WaitAccepting(*client_, server_ip_, kSSPort));
  constexpr int kEchoPort = 9999;
  peers_->Serve({"python3", "-c",
                 "import "
                 "socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind((sys.argv["
                 "1],int(sys.argv[2])))\n"
                 "while True:\n  d,a=s.recvfrom(2048)\n  s.sendto(d,a)\n",
                 web_ip_, std::to_string(kEchoPort)});
  StartGuardian();
  TurnOn();
  // One datagram, and whether its echo came back within 3 s.
  auto echoed = [&] {
    auto ran = RunInside(
        {"python3", "-c",
         "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(3)\n"
         "s.sendto(b'ping',(sys.argv[1],int(sys.argv[2])))\n"
         "try:\n  print(s.recvfrom(64)[0].decode())\nexcept socket.timeout:\n  print('silence')\n",
         web_ip_, std::to_string(kEchoPort)});
    return ran ? std::string(base::TrimSpace(ran->output)) : ran.error().message();
  };

  const Ran off = Trelm(kOwner, {"realtime", "off"});
  EXPECT_EQ(off.code, 0) << off.output;
  EXPECT_THAT(off.output, StartsWith("✅ realtime is off: non-DNS UDP is blocked.\n"));
  EXPECT_EQ(echoed(), "silence");
  const Ran blocked = Trelm(kOwner, {"realtime", "status"});
  EXPECT_THAT(blocked.output, HasSubstr("udp mode: block\n"));
  EXPECT_THAT(blocked.output, testing::Not(HasSubstr("udp blocked: 0\n"))) << blocked.output;
  EXPECT_EQ(Trelm(kOwner, {"realtime", "off"}).output,
            "• Nothing changed: that is already the setting.\n");

  const Ran on = Trelm(kOwner, {"realtime", "on"});
  EXPECT_EQ(on.code, 0) << on.output;
  EXPECT_THAT(on.output,
              StartsWith("✅ realtime is on: non-DNS UDP is relayed through the trelm tunnel.\n"));
  EXPECT_EQ(echoed(), "ping") << CoreLog();
  EXPECT_THAT(Trelm(kOwner, {"realtime", "status"}).output, HasSubstr("udp mode: proxy\n"));
  TurnOffAndStop();
}

// A named egress to a SOCKS5 server on the client's loopback: kept by the Guardian, applied to
// the running Core, and listed as listening while the server runs.
// What a named egress usually is: a SOCKS5 endpoint on loopback that `ssh -D` opens, whose
// connections leave from the far host. A SOCKS5 server on this machine would connect to the
// routed prefix itself, be captured again and be handed back to itself.
inline constexpr char kLoopbackForwarderProgram[] = R"(
import socket, socketserver, sys, threading
listen_host, listen_port = sys.argv[1].rsplit(":", 1)
far_host, far_port = sys.argv[2].rsplit(":", 1)
def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass
class Forward(socketserver.BaseRequestHandler):
    def handle(self):
        with socket.create_connection((far_host, int(far_port)), timeout=20) as far:
            far.settimeout(None)
            back = threading.Thread(target=pipe, args=(far, self.request))
            back.start()
            pipe(self.request, far)
            back.join()
class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
Server((listen_host, int(listen_port)), Forward).serve_forever()
)";

TEST_F(EverydayCommandsTest, EgressCommands) {
  if (!base::LookPath("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  constexpr int kSocksPort = 1080;
  // The web server's public address: the tunnel captures it, so only the egress route can send
  // a fetch of it to the SOCKS5 server.
  const std::string prefix = web_ip_ + "/32";
  const std::string page =
      "http://" + web_ip_ + ":" + std::to_string(kLoggedWebPort) + "/index.html";
  allowed_peers_ = {server_ip_};
  LineLog socks_log;
  peers_->Serve({"microsocks", "-i", server_ip_, "-p", std::to_string(kSocksPort)}, &socks_log);
  Peers loopback(*client_);
  base::Process* forwarder =
      loopback.Serve({"python3", "-c", kLoopbackForwarderProgram, "127.0.0.1:1080",
                      server_ip_ + ":" + std::to_string(kSocksPort)});
  ASSERT_NE(forwarder, nullptr);
  ASSERT_TRUE(WaitAccepting(*client_, "127.0.0.1", 1080));
  StartGuardian();
  TurnOn();
  auto fetch = [&] {
    web_log_.Clear();
    auto got = RunInside({"curl", "-sS", "--max-time", "20", page});
    return got && got->Success() && web_log_.WaitFor("GET /index.html", 5000ms);
  };
  ASSERT_TRUE(fetch()) << CoreLog();
  EXPECT_FALSE(socks_log.WaitFor("connected to", 500ms)) << "fetched through the proxy server";

  const Ran added = Trelm(kOwner, {"egress", "add", "office", "127.0.0.1:1080"});
  EXPECT_EQ(added.code, 0) << added.output;
  EXPECT_THAT(added.output,
              StartsWith("✓ egress office → 127.0.0.1:1080\n  Next: trelm egress route office "
                         "<prefix>\n  Applied: trelm restarted its tunnel"));
  const Ran routed = Trelm(kOwner, {"egress", "route", "office", prefix});
  EXPECT_EQ(routed.code, 0) << routed.output;
  EXPECT_THAT(routed.output, StartsWith("✓ " + prefix + " is now handed to the egress office\n"));
  ASSERT_TRUE(fetch()) << CoreLog();
  EXPECT_TRUE(socks_log.WaitFor(
      ": connected to " + web_ip_ + ":" + std::to_string(kLoggedWebPort), 5000ms))
      << socks_log.Text() << CoreLog();
  const Ran outside = Trelm(kOwner, {"egress", "add", "far", "10.0.0.9:1080"});
  EXPECT_EQ(outside.code, 1) << outside.output;
  EXPECT_THAT(outside.output, HasSubstr("nothing was changed: "));

  const Ran listed = Trelm(kOwner, {"egress", "ls"});
  EXPECT_THAT(listed.output, HasSubstr("  office           127.0.0.1:1080         listening\n    " +
                                       prefix + "\n"));
  EXPECT_THAT(listed.output, testing::Not(HasSubstr("far")));
  ASSERT_TRUE(forwarder->Kill());
  (void)forwarder->Wait();
  const Ran gone = Trelm(kOwner, {"egress", "ls"});
  EXPECT_THAT(
      gone.output,
      HasSubstr("127.0.0.1:1080         unreachable — did the SOCKS5 you had open go away?\n"));
  const Ran removed = Trelm(kOwner, {"egress", "rm", "office"});
  EXPECT_EQ(removed.code, 0) << removed.output;
  EXPECT_THAT(Trelm(kOwner, {"egress", "ls"}).output,
              StartsWith("No named egresses are configured.\n"));
  TurnOffAndStop();
}

// A private network handed to an egress reaches it: its prefix lies inside the private ranges
// that otherwise stay on the physical gateway, and the more specific capture route wins. The
// web server on the private address sees the SOCKS5 server's address, each fetch is one
// SOCKS5 connection, and with the SOCKS5 server gone the fetch fails rather than leaving
// direct (the capture on the client's link shows nothing to the private address).
TEST_F(EverydayCommandsTest, APrivatePrefixHandedToAnEgressReachesIt) {
  if (!base::LookPath("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  constexpr int kSocksPort = 1080;
  constexpr int kPrivateWebPort = 8082;
  const std::string private_ip = "10.99." + std::to_string(::getpid() % 250 + 1) + ".5";
  ASSERT_TRUE(server_->Exec({"ip", "addr", "add", private_ip + "/32", "dev", "lo"}));
  LineLog private_log;
  peers_->Serve({"python3", "-u", "-m", "http.server", std::to_string(kPrivateWebPort), "--bind",
                 private_ip, "--directory", dir_.Join("www")},
                &private_log);
  allowed_peers_ = {server_ip_};
  LineLog socks_log;
  // Its outgoing connections leave from its own address, so the web server's log names it.
  peers_->Serve({"microsocks", "-i", server_ip_, "-b", server_ip_, "-p", std::to_string(kSocksPort)},
                &socks_log);
  Peers loopback(*client_);
  base::Process* forwarder =
      loopback.Serve({"python3", "-c", kLoopbackForwarderProgram, "127.0.0.1:1080",
                      server_ip_ + ":" + std::to_string(kSocksPort)});
  ASSERT_NE(forwarder, nullptr);
  ASSERT_TRUE(WaitAccepting(*client_, "127.0.0.1", 1080));
  StartGuardian();
  TurnOn();
  ASSERT_EQ(Trelm(kOwner, {"egress", "add", "office", "127.0.0.1:1080"}).code, 0);
  const Ran routed = Trelm(kOwner, {"egress", "route", "office", "10.99.0.0/16"});
  ASSERT_EQ(routed.code, 0) << routed.output;
  const std::string page =
      "http://" + private_ip + ":" + std::to_string(kPrivateWebPort) + "/index.html";
  auto fetch = [&] {
    private_log.Clear();
    auto got = RunInside({"curl", "-sS", "--max-time", "15", page});
    return got && got->Success() && private_log.WaitFor("GET /index.html", 5000ms);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch()) << socks_log.Text() << CoreLog();
  EXPECT_THAT(private_log.Text(), StartsWith(server_ip_ + " "))
      << "the web server sees the SOCKS5 server";
  const std::string connected = ": connected to " + private_ip + ":" + std::to_string(kPrivateWebPort);
  ASSERT_TRUE(socks_log.WaitFor(connected, 2000ms));
  std::size_t connections = 0;
  const std::string socks_text = socks_log.Text();
  for (auto at = socks_text.find(connected); at != std::string::npos;
       at = socks_text.find(connected, at + 1)) {
    ++connections;
  }
  EXPECT_EQ(connections, 3u) << socks_text;

  ASSERT_TRUE(forwarder->Kill());
  (void)forwarder->Wait();
  EXPECT_FALSE(fetch()) << "with the SOCKS5 server gone the fetch must not leave direct";
  TurnOffAndStop();
}

TEST_F(EverydayCommandsTest, PhoneLinkAndPanel) {
  allowed_peers_ = {server_ip_};
  const std::string reality =
      "vless://"
      "b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?security=reality&pbk=Z84J&sid=6ba8"
      "&sni=www.example.com&fp=chrome";
  const std::string hy2 = "hy2://letmein@203.0.113.10:8443?sni=hy.example&insecure=0";
  const std::string trojan = "trojan://pw@tj.example.org:443?sni=edge.example.org";
  const std::string phone_config = dir_.Join("phone.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(
      phone_config,
      "servers:\n  - name: tokyo\n    link: \"" + reality + "\"\n    udp: \"" + hy2 +
          "\"\n  - name: osaka\n    link: \"" + trojan + "\"\ncurrent: tokyo\n",
      {.mode = 0644}));
  ASSERT_TRUE(InsideSucceeds({"install", "-m", "600", phone_config, "/etc/trelm/config.yaml"}));
  const Ran root = Trelm("root", {"phone-link", "--json"});
  ASSERT_EQ(root.code, 0) << root.output;
  EXPECT_THAT(root.output, HasSubstr("\\u0026pbk=Z84J"));
  const auto decoded = nlohmann::json::parse(root.output, nullptr, false);
  ASSERT_FALSE(decoded.is_discarded()) << root.output;
  EXPECT_EQ(decoded, nlohmann::json::parse(R"({"servers":[
      {"name":"tokyo","host":"203.0.113.10","port":443,"kind":"reality","current":true,"supported":true,
       "link":")" + reality + R"(","udp":")" +
                                           hy2 + R"("},
      {"name":"osaka","host":"tj.example.org","port":443,"kind":"trojan","current":false,"supported":false}]})"));
  const Ran user = Trelm(kOwner, {"phone-link", "--json"});
  EXPECT_EQ(user.code, 1);
  EXPECT_THAT(user.output, HasSubstr("reading /etc/trelm/config.yaml needs administrator rights"));
  // No Core answers: the mode comes from the configuration.
  ASSERT_TRUE(base::WriteFileAtomic(
      config_, "server: \"" + Link(server_ip_, kSSPort) + "\"\nudp:\n  mode: block\n",
      {.mode = 0644}));
  EXPECT_EQ(Trelm(kOwner, {"realtime", "status", "--config", config_}).output,
            "realtime supported: true\nudp mode: block\nudp blocked: 0\ndetail: non-DNS UDP "
            "blocked; WebRTC/Google "
            "Meet may stutter\n");
  const Ran panel = Trelm(kOwner, {"panel", "rules"});
  EXPECT_EQ(panel.code, 1);
  EXPECT_EQ(panel.output,
            "trelm panel is for Linux desktops; on macOS the same panel opens from the trelm menu "
            "bar app\n");
}

}  // namespace
}  // namespace trelm::e2e
