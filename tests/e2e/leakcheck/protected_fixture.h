// The leak check as the product runs it under protection: see leakcheck_protected_test.cpp.
// An ordinary user's `trelm leakcheck` in a client namespace the real Guardian protects, the
// outside services beyond the proxy server, and headless Chromium driving the page.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guardian_daemon_fixture.h"
#include "leakcheck/page_driving.h"

namespace trelm::e2e {

// The proxy server's outward address: the exit every service beyond it sees.
inline constexpr char kExit[] = "45.67.89.1";
// The page's own services (echo, trace, STUN), and the AI services the command probes.
inline constexpr char kPageServices[] = "45.67.89.10";
inline constexpr char kAIServices[] = "45.67.89.20";
// The client's own address on the internet when it goes out without the tunnel: the server
// side routes it and translates it to this address, as a home router does.
inline constexpr char kHomeAddress[] = "45.67.89.2";

// The echo and the trace as the real ones answer.
inline constexpr char kEchoAnswer[] = "return 200 \"$remote_addr\";";
inline constexpr char kTraceAnswer[] = "return 200 \"ip=$remote_addr\\nloc=NL\\n\";";

inline const std::vector<std::string> kPageNames = {"api4.ipify.org", "www.cloudflare.com", "stun.cloudflare.com"};
inline const std::vector<std::string> kAINames = {"api.anthropic.com", "claude.ai", "api.openai.com",
                                           "generativelanguage.googleapis.com"};

// What one run of the command and the page gave: the command's JSON line and the page's state.
struct CheckRun {
  // The command's output: the JSON line with --json, else the text report.
  std::string text;
  nlohmann::json report;
  nlohmann::json page;
  // Lines the outside services' capture held when the page was loaded, before the press.
  std::vector<std::string> before_press;
  std::map<std::string, nlohmann::json> findings;
};

class LeakcheckProtectedTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
    for (const char* tool : {"nginx", "turnserver", "certutil"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    for (const auto& name : kPageNames) dns_names_.emplace_back(name, kPageServices);
    for (const auto& name : kAINames) dns_names_.emplace_back(name, kAIServices);
    proxy_udp_ = true;  // WebRTC's STUN goes through the tunnel as UDP
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartOutside();
    MakeCertificates();
    StartServices();
    // The command's own probes trust the system bundle, the browser its NSS database.
    ASSERT_TRUE(InsideSucceeds({"mount", "--bind", dir_.Join("tls/ca.pem"), "/etc/ssl/certs/ca-certificates.crt"}));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("standin/open-urls"), "", {.mode = 0666}));
    ASSERT_EQ(::chmod(dir_.Join("standin/open-urls").c_str(), 0666), 0);
  }

  void TearDown() override {
    peers_outside_.reset();
    outside_.reset();
    GuardianDaemonFixture::TearDown();
  }

  void StartOutside() {
    auto outside = testsupport::NetNamespace::Create();
    ASSERT_TRUE(outside) << outside.error().message();
    outside_ = std::move(*outside);
    const std::string tag = std::to_string(::getpid() % 100000);
    outside_link_ = "lco" + tag;
    ASSERT_TRUE(server_->AddVeth({.name = "lcs" + tag, .address = std::string(kExit) + "/24"},
                                 {.name = outside_link_, .address = std::string(kPageServices) + "/24"},
                                 outside_.get()));
    ASSERT_TRUE(outside_->Exec({"ip", "addr", "add", std::string(kAIServices) + "/24", "dev", outside_link_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kHomeAddress) + "/24", "dev", "lcs" + tag}));
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    const std::string subnet = PhysicalSubnet();
    ASSERT_TRUE(server_->Exec(
        {"nft", fmt::format("add table ip home; add chain ip home out {{ type nat hook postrouting priority 100; }}; "
                            "add rule ip home out ip saddr {} oifname \"lcs{}\" snat to {}",
                            subnet, tag, kHomeAddress)}));
    peers_outside_ = std::make_unique<Peers>(*outside_);
    // Every packet to the page's services, as tcpdump prints it.
    peers_outside_->Serve({"sh", "-c", "exec tcpdump -l -nn -i \"$0\" host \"$1\" >&2", outside_link_, kPageServices},
                          &page_services_);
    ASSERT_TRUE(page_services_.WaitFor("listening on", 10000ms)) << page_services_.Text();
  }

  void MakeCertificates() {
    const std::string tls = dir_.Join("tls");
    ASSERT_TRUE(base::MkdirAll(tls, 0755));
    std::string names;
    for (const auto& list : {kPageNames, kAINames}) {
      for (const auto& name : list) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    }
    ASSERT_TRUE(base::WriteFileAtomic(
        tls + "/leaf.ext", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"));
    const std::string script = fmt::format(
        "set -e; cd {0}; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=trelm-leakcheck-test-ca -keyout ca.key "
        "-out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=leakcheck-services -keyout leaf.key -out leaf.csr; "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext "
        "-out leaf.pem; chmod 0644 ca.pem; "
        "mkdir -p {1}/.pki/nssdb; certutil -d sql:{1}/.pki/nssdb -N --empty-password; "
        "certutil -d sql:{1}/.pki/nssdb -A -t C,, -n trelm-leakcheck-test-ca -i ca.pem",
        tls, browser_home_);
    auto made = base::RunProcess(base::Context::Background(),
                                 base::ProcessSpec{.path = "/bin/sh", .args = {"-c", script}}.Combined());
    ASSERT_TRUE(made && made->Success()) << (made ? made->output : made.error().message());
  }

  std::string NginxConf(const std::string& echo, const std::string& trace) const {
    return fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  default_type text/plain;
  ssl_certificate {0}/tls/leaf.pem;
  ssl_certificate_key {0}/tls/leaf.key;
  server {{
    listen {1}:443 ssl;
    server_name api4.ipify.org;
    add_header Access-Control-Allow-Origin * always;
    location = / {{ {3} }}
  }}
  server {{
    listen {1}:443 ssl;
    server_name www.cloudflare.com;
    location = /cdn-cgi/trace {{
      add_header Access-Control-Allow-Origin * always;
      {4}
    }}
  }}
  server {{
    listen {2}:443 ssl default_server;
    return 200 "ok\n";
  }}
}}
)",
                       dir_.path(), kPageServices, kAIServices, echo, trace);
  }

  void StartWeb(const std::string& echo, const std::string& trace) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"), NginxConf(echo, trace)));
    nginx_ = peers_outside_->Serve({"nginx", "-c", dir_.Join("nginx.conf"), "-p", dir_.path()});
    ASSERT_NE(nginx_, nullptr);
    for (const char* address : {kPageServices, kAIServices}) {
      ASSERT_TRUE(WaitAccepting(*server_, address, 443)) << address;
    }
  }

  // nginx's echo and trace answering as the nginx directives given, once its new workers answer
  // the echo with `echo_status`.
  void ServeAnswers(const std::string& echo, const std::string& trace, int echo_status) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"), NginxConf(echo, trace)));
    ASSERT_TRUE(outside_->Exec({"nginx", "-c", dir_.Join("nginx.conf"), "-p", dir_.path(), "-s", "reload"}));
    const std::string status = std::to_string(echo_status);
    std::string answered;
    ASSERT_TRUE(WaitUntil([&] {
      auto code = outside_->Exec({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                                  std::string("api4.ipify.org:443:") + kPageServices, "https://api4.ipify.org/"});
      answered = code ? *code : code.error().message();
      return answered == status;
    }, 20s)) << answered << "\n" << base::ReadFile(dir_.Join("nginx-error.log")).value_or("");
  }

  void StartServices() {
    StartWeb(kEchoAnswer, kTraceAnswer);
    peers_outside_->Serve({"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                           "--listening-ip=" + std::string(kPageServices), "--listening-port=3478",
                           "--pidfile=" + dir_.Join("turnserver.pid"), "--log-file=stdout"});
  }

  void Protect() {
    tables_before_ = Tables();
    StartCapture();
    StartGuardian();
    auto up = Curl("root", "POST", "/v1/up");
    ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
    FollowResolverFile();
  }

  // Protection off through the Guardian and the Guardian ended; the tables are as they began and
  // nothing but the proxy server's traffic crossed the link.
  void TurnOffAndCheckNothingLeaked() {
    auto down = Curl("root", "POST", "/v1/down");
    ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
    (void)guardian_->Wait();
    EXPECT_EQ(Tables(), tables_before_) << GuardianLog() << CoreLog();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(OffTheLink(capture_->LeaksBesideIPv6LinkControl({server_ip_})), testing::IsEmpty());
  }

  // The packets that could go further than the link. The browser announces the random .local
  // name that hides its local address for WebRTC (mDNS, with the kernel's IGMP report joining
  // the group) on every interface, to 224.0.0.0/24, which no router forwards; those alone are
  // left out, every other packet counts.
  static std::vector<std::string> OffTheLink(const std::vector<std::string>& packets) {
    std::vector<std::string> kept;
    for (const auto& packet : packets) {
      if (packet.find(" > 224.0.0.") == std::string::npos) kept.push_back(packet);
    }
    return kept;
  }

  // The command as nobody, the page driven in Chromium inside the client, the press a few
  // seconds after the page loaded.
  CheckRun RunCheck(std::vector<std::string> flags) {
    CheckRun run;
    ::unlink(dir_.Join("loaded").c_str());
    (void)::truncate(dir_.Join("standin/open-urls").c_str(), 0);
    std::vector<std::string> argv = {"runuser", "-u", "nobody", "--", TRELM_EXE_PATH, "leakcheck"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto command = base::Process::Start(base::Context::Background(), Inside(argv));
    if (!command) {
      ADD_FAILURE() << command.error().message();
      return run;
    }
    const std::string url = AwaitOpenedURL(dir_.Join("standin/open-urls"), **command);
    if (url.empty()) {
      ADD_FAILURE() << "the command opened no page: " << (*command)->Wait().error_output;
      return run;
    }
    page_services_.Clear();
    base::ProcessSpec driver = Inside({"env", "HOME=" + browser_home_, "/usr/bin/python3", kPageDriver, url,
                                       std::to_string(9300 + ::getpid() % 500), "90", "3", dir_.Join("loaded")});
    auto driving = base::Process::Start(base::Context::Background(), std::move(driver));
    if (!driving) {
      ADD_FAILURE() << driving.error().message();
      return run;
    }
    EXPECT_TRUE(WaitUntil([&] { return static_cast<bool>(base::ReadFile(dir_.Join("loaded"))); }, 60s))
        << "the page did not load";
    run.before_press = Contacts();
    const base::ProcessResult drove = (*driving)->Wait();
    const base::ProcessResult ran = (*command)->Wait();
    EXPECT_TRUE(drove.Success()) << drove.output << drove.error_output;
    EXPECT_TRUE(ran.Success()) << ran.output << ran.error_output;
    run.text = ran.output;
    run.page = nlohmann::json::parse(drove.output, nullptr, false);
    if (std::find(flags.begin(), flags.end(), "--json") == flags.end()) {
      if (!run.page.is_object()) ADD_FAILURE() << drove.output << drove.error_output;
      return run;
    }
    EXPECT_EQ(std::count(ran.output.begin(), ran.output.end(), '\n'), 1) << ran.output;
    run.report = nlohmann::json::parse(ran.output, nullptr, false);
    if (!run.report.is_object() || !run.page.is_object()) {
      ADD_FAILURE() << ran.output << ran.error_output << drove.output << drove.error_output;
      return run;
    }
    for (const auto& finding : run.report["findings"]) run.findings[finding.value("id", "")] = finding;
    return run;
  }

  // The client link's subnet, as the fixture numbered it.
  std::string PhysicalSubnet() const { return server_ip_.substr(0, server_ip_.rfind('.')) + ".0/24"; }

  // The packets to the page's services so far.
  std::vector<std::string> Contacts() {
    std::vector<std::string> lines;
    for (std::string_view line : base::Split(page_services_.Text(), "\n")) {
      if (line.find(kPageServices) != std::string_view::npos) lines.emplace_back(line);
    }
    return lines;
  }

  // The page shows the command's verdicts, row by row.
  static void ExpectPageMatchesReport(const CheckRun& run) {
    const auto& findings = run.report["findings"];
    ASSERT_EQ(run.page["rows"].size(), findings.size()) << run.page.dump(2);
    EXPECT_EQ(run.page["rows_before"], 0) << "rows were drawn before the click";
    for (std::size_t i = 0; i < findings.size(); ++i) {
      const auto& row = run.page["rows"][i];
      EXPECT_EQ(row["id"], findings[i]["id"]);
      EXPECT_EQ(row["cls"], VerdictClass(findings[i]["verdict"].get<std::string>())) << row["id"];
    }
  }

  std::string Verdict(const CheckRun& run, const std::string& id) const {
    auto found = run.findings.find(id);
    return found == run.findings.end() ? "missing" : found->second.value("verdict", "");
  }

  std::unique_ptr<testsupport::NetNamespace> outside_;
  std::unique_ptr<Peers> peers_outside_;
  base::Process* nginx_ = nullptr;
  std::string outside_link_;
  LineLog page_services_;
  std::string browser_home_ = dir_.Join("home");
  std::string tables_before_;
};

}  // namespace trelm::e2e
