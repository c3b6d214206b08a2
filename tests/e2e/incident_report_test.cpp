// The Guardian's problem reports as a real incident leaves them: `trelm up` while the proxy
// server refuses, through the real `trelm guardian` (started by the stand-in's launchd) and
// Core, the report held, finished once protection is back and sent through the tunnel to a
// collector beyond the server that answers as each case scripts it. Then the automatic
// diagnostics archives of many `up` and `down` runs. The client runs in namespaces of its own
// (system folders private, the trust store holding the test's CA) under a capture on its only
// link for the whole test.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "cli/checks/log_archive.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::IsEmpty;
using testing::MatchesRegex;
using testsupport::NetNamespace;

constexpr char kSecret[] = "incident-secret";
constexpr int kOwnerUID = 1;
constexpr char kReports[] = "/var/lib/trelm/reports";
// The collector has a public address of its own behind the proxy server: an upload that left
// the tunnel would show up on the capture as a packet to it.
constexpr char kCollectorIP[] = "203.0.113.50";
constexpr char kCollectorName[] = "collector.test";
// Long enough for the server to come back and protection with it before the report is
// finished; short enough for a test.
constexpr auto kHold = 60s;

// An HTTPS collector: each POST's headers and body kept as <n>.headers.json (written last) and
// <n>.body, answered with the status of argv[4]; "huge" answers 202 with a 1 GiB body and
// records in <n>.sent how much of it the client let through before it closed; "silent" never
// answers and records in <n>.closed_after how many seconds passed until the client closed.
constexpr char kCollectorProgram[] = R"(
import http.server, json, os, ssl, sys, time
cert, key, folder, answer = sys.argv[1:5]
count = 0
class Collector(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        global count
        count += 1
        n = count
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(f"{folder}/{n}.body", "wb") as f:
            f.write(body)
        if answer == "silent":
            self.wait_for_close(n)
        else:
            self.answer(n)
        headers = dict(self.headers.items())
        headers["method"] = self.command
        headers["path"] = self.path
        with open(f"{folder}/{n}.tmp", "w") as f:
            json.dump(headers, f)
        os.rename(f"{folder}/{n}.tmp", f"{folder}/{n}.headers.json")
        self.close_connection = True
    def wait_for_close(self, n):
        started = time.monotonic()
        try:
            self.connection.settimeout(None)
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        with open(f"{folder}/{n}.closed_after", "w") as f:
            f.write(f"{time.monotonic() - started:.3f}")
    def answer(self, n):
        huge = answer == "huge"
        self.send_response(202 if huge else int(answer))
        size = 1 << 30 if huge else 2
        self.send_header("Content-Length", str(size))
        self.end_headers()
        sent = 0
        try:
            chunk = b"x" * (1 << 20) if huge else b"{}"
            while sent < size:
                self.wfile.write(chunk)
                sent += len(chunk)
            self.wfile.flush()
        except OSError:
            pass
        with open(f"{folder}/{n}.sent", "w") as f:
            f.write(str(sent))
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer((sys.argv[5], 443), Collector)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

bool Succeeds(const std::vector<std::string>& argv) {
  auto ran = base::RunProcess(base::Context::Background(),
                              base::ProcessSpec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}}.Combined());
  EXPECT_TRUE(ran && ran->Success()) << argv[1] << ": " << (ran ? ran->output : ran.error().message());
  return ran && ran->Success();
}

class IncidentReportFixture : public testing::Test {
 protected:
  // What the collector answers: a status, or "huge".
  virtual std::string Answer() const { return "202"; }

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "python3", "runuser", "curl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    // Public addresses: private ones are kept in a report as a LAN's, a real server's is not.
    const std::string subnet = "192.0.2.";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "irc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = "irs" + tag, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kCollectorIP) + "/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_NO_FATAL_FAILURE(MakeCollectorCertificates());
    ASSERT_TRUE(base::MkdirAll(collected_, 0755));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    StartProxy();
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file=",
                   "--address=/" + std::string(kCollectorName) + "/" + kCollectorIP});
    peers_->Serve({"python3", "-c", kCollectorProgram, dir_.Join("collector.pem"), dir_.Join("collector-key.pem"),
                   collected_, Answer(), kCollectorIP});
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
    ASSERT_TRUE(e2e::WaitAccepting(*server_, kCollectorIP, 443));
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("config.yaml"),
        "server: \"" + Link() + "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
            std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\nreports_endpoint: \"https://" +
            kCollectorName + "/v1/reports\"\n",
        {.mode = 0644}));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    auto installed = pid_ns_->InstallLikeAMac(dir_.Join("config.yaml"), 0600);
    ASSERT_TRUE(installed) << installed.error().message();
    // The machine's trust store with the test's CA in it, for the collector's certificate.
    const Ran trust = Inside({"sh", "-c", "cat /etc/ssl/certs/ca-certificates.crt " + dir_.Join("ca.pem") + " > " +
                                              dir_.Join("trust.pem") + " && mount --bind " + dir_.Join("trust.pem") +
                                              " /etc/ssl/certs/ca-certificates.crt"});
    ASSERT_EQ(trust.code, 0) << trust.out << trust.err;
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

  std::string Link() const { return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort); }

  // A test CA and the collector's certificate for its name, signed by it.
  void MakeCollectorCertificates() {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("collector.ext"),
                                      "subjectAltName=DNS:" + std::string(kCollectorName) + "\n"));
    ASSERT_TRUE(Succeeds({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                          "/CN=trelm test CA", "-keyout", dir_.Join("ca-key.pem"), "-out", dir_.Join("ca.pem")}));
    ASSERT_TRUE(Succeeds({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                          "/CN=" + std::string(kCollectorName), "-keyout", dir_.Join("collector-key.pem"), "-out",
                          dir_.Join("collector.csr")}));
    ASSERT_TRUE(Succeeds({"openssl", "x509", "-req", "-in", dir_.Join("collector.csr"), "-CA", dir_.Join("ca.pem"),
                          "-CAkey", dir_.Join("ca-key.pem"), "-CAcreateserial", "-days", "1", "-extfile",
                          dir_.Join("collector.ext"), "-out", dir_.Join("collector.pem")}));
  }

  // The proxy server, saying whom it connects to; it resolves names through the DNS server
  // beside it.
  void StartProxy() {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 1>&2", "ss-server"};
    for (const std::string& arg : e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_, "-v"})) {
      argv.push_back(arg);
    }
    proxy_ = peers_->Serve(argv, &proxy_log_);
    ASSERT_NE(proxy_, nullptr);
  }
  // The proxy server gone: its port refuses.
  void StopProxy() {
    ASSERT_NE(proxy_, nullptr);
    ASSERT_TRUE(proxy_->Kill());
    (void)proxy_->Wait();
    proxy_ = nullptr;
  }

  base::ProcessSpec Spec(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"), "TRELM_STANDIN_RESOLV_CONF=" + resolv_,
                    fmt::format("TRELM_REPORT_HOLD={}s", std::chrono::seconds(kHold).count())};
    return spec;
  }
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
  std::string GuardianLog() const { return Inside({"cat", "/var/log/trelm-guard.err.log"}).out; }

  // The names in a folder inside, sorted.
  std::vector<std::string> Listing(const std::string& folder) const {
    std::vector<std::string> names;
    const std::string listed = Inside({"ls", "-1", folder}).out;
    for (std::string_view line : base::Split(listed, "\n")) {
      if (!line.empty()) names.emplace_back(line);
    }
    return names;
  }
  std::string Mode(const std::string& path) const {
    return std::string(base::TrimSpace(Inside({"stat", "-c", "%a", path}).out));
  }
  std::string ReadInside(const std::string& path) const { return Inside({"cat", path}).out; }

  void ProveNothingLeaked() {
    const Ran down = Trelm({"down"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_) << down.out << down.err << GuardianLog();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::string collected_ = dir_.Join("collected");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  base::Process* proxy_ = nullptr;
  e2e::LineLog proxy_log_;
  std::string server_ip_;
  std::string physical_;
  std::string tables_before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

// What the collector answers, and what becomes of the report then.
struct Answered {
  std::string answer;
  std::string kept_as;  // the suffix of the report's name afterwards
  std::string listed;   // its status in `trelm reports`
  std::string failure = "";  // how the Guardian's line on a report it keeps pending ends
};

void PrintTo(const Answered& answered, std::ostream* out) { *out << answered.answer; }

class IncidentReportTest : public IncidentReportFixture, public testing::WithParamInterface<Answered> {
 protected:
  std::string Answer() const override { return GetParam().answer; }

  // The collector's record of every POST it finished answering.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> requests;
    for (int n = 1;; ++n) {
      auto headers = base::ReadFile(collected_ + "/" + std::to_string(n) + ".headers.json");
      if (!headers) return requests;
      nlohmann::json request = nlohmann::json::parse(*headers, nullptr, false);
      request["body"] = base::ReadFile(collected_ + "/" + std::to_string(n) + ".body").value_or("");
      request["sent"] = std::atoll(base::ReadFile(collected_ + "/" + std::to_string(n) + ".sent").value_or("0").c_str());
      request["closed_after"] =
          std::atof(base::ReadFile(collected_ + "/" + std::to_string(n) + ".closed_after").value_or("0").c_str());
      requests.push_back(std::move(request));
    }
  }
};

// A name from the UTC stamp and the safe signature of an incident of `trelm up`.
bool IsIncidentName(const std::string& name) {
  return testing::Value(name, MatchesRegex("[0-9]{8}T[0-9]{6}Z-(attention|corestart)_[a-z0-9_]+\\.json"));
}

TEST_P(IncidentReportTest, AnIncidentIsHeldFinishedAndSentThroughTheTunnel) {
  const Answered& want = GetParam();
  StopProxy();
  const auto incident = std::chrono::steady_clock::now();
  const Ran refused = Trelm({"up"});
  EXPECT_NE(refused.code, 0) << refused.out << refused.err;

  // One report of each signature, pending, root's alone.
  std::vector<std::string> pending;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    pending.clear();
    for (const std::string& name : Listing(kReports)) {
      if (IsIncidentName(name)) pending.push_back(name);
    }
    return pending.size() >= 2 && pending.front() != pending.back() &&
           std::ranges::any_of(pending, [](const std::string& n) { return n.find("Z-attention_") != n.npos; }) &&
           std::ranges::any_of(pending, [](const std::string& n) { return n.find("Z-corestart_") != n.npos; });
  }, 90s)) << testing::PrintToString(Listing(kReports)) << GuardianLog();
  EXPECT_EQ(Mode(kReports), "700");
  for (const std::string& name : pending) EXPECT_EQ(Mode(std::string(kReports) + "/" + name), "600") << name;
  EXPECT_EQ(Inside({"cat", std::string(kReports) + "/" + pending.front()}).out.find("protection_after"),
            std::string::npos)
      << "a held report is finished only after its hold";

  // The server answering again and protection back before the hold ends.
  StartProxy();
  ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  const Ran up = Trelm({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  ASSERT_LT(std::chrono::steady_clock::now() - incident, kHold) << "protection came back after the hold";
  // The machine's resolver is the Core's now, as the Guardian's own look-ups see it.
  ASSERT_TRUE(pid_ns_->BindResolverFile(resolv_));

  // Every report of the incident (more may come while the Core keeps failing) is finished,
  // sent and kept as the collector's answer says; the Guardian renames, or says it keeps, a
  // report once it has read the answer.
  const auto base_of = [](const std::string& name) { return name.substr(0, name.find('.')); };
  std::vector<nlohmann::json> requests;
  std::vector<std::string> reports;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    reports.clear();
    for (const std::string& name : Listing(kReports)) {
      if (testing::Value(name, MatchesRegex("[0-9]{8}T[0-9]{6}Z-[a-z0-9_]+\\.(sent\\.|rejected\\.)?json"))) {
        reports.push_back(name);
      }
    }
    requests = Requests();
    const std::string log = GuardianLog();
    // The collector records a request once its connection closes, which for a silent one may
    // come after the Guardian has logged its failure and sent another report.
    const auto collected = [&](const std::string& name) {
      const std::string bytes = ReadInside(std::string(kReports) + "/" + name);
      return std::ranges::any_of(requests, [&](const nlohmann::json& r) { return r.value("body", "") == bytes; });
    };
    return reports.size() >= pending.size() && requests.size() >= reports.size() &&
           std::ranges::all_of(reports, [&](const std::string& name) {
             return name == base_of(name) + want.kept_as &&
                    (want.kept_as != ".json" ||
                     log.find("guardian_report_send_failed file=" + name + want.failure) != std::string::npos);
           }) &&
           std::ranges::all_of(reports, collected);
  }, kHold + 120s)) << testing::PrintToString(reports) << GuardianLog();
  for (const std::string& name : pending) {
    EXPECT_THAT(reports, testing::Contains(base_of(name) + want.kept_as));
  }
  std::set<std::string> bodies;
  const std::string version_agent = "trelm-guardian/";
  for (const std::string& name : reports) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadInside(std::string(kReports) + "/" + name);
    bodies.insert(bytes);
    const nlohmann::json report = nlohmann::json::parse(bytes, nullptr, false);
    ASSERT_TRUE(report.is_object()) << bytes;
    EXPECT_EQ(report.value("protection_after", ""), "protected") << bytes;
    EXPECT_TRUE(report["doctor_after"].is_array() && !report["doctor_after"].empty()) << bytes;
    EXPECT_EQ(bytes.find(server_ip_), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find(kSecret), std::string::npos);
    EXPECT_EQ(bytes.find(Link().substr(5, 24)), std::string::npos) << "the share link's credential";
    EXPECT_EQ(bytes.find("ss://"), std::string::npos);
    std::set<std::string> sources;
    for (const auto& line : report.value("log_tail", nlohmann::json::array())) {
      const std::string text = line.get<std::string>();
      sources.insert(text.substr(0, text.find(' ')));
    }
    EXPECT_TRUE(sources.contains("[guardian]") && sources.contains("[core]")) << bytes;
  }
  // A report that failed is sent again whenever the sender wakes; one that was answered, never.
  if (want.kept_as != ".json") {
    EXPECT_EQ(requests.size(), reports.size()) << "one POST for each report";
  }
  std::set<std::string> received;
  for (const nlohmann::json& request : requests) {
    EXPECT_EQ(request.value("method", ""), "POST");
    EXPECT_EQ(request.value("path", ""), "/v1/reports");
    const nlohmann::json body = nlohmann::json::parse(request.value("body", ""), nullptr, false);
    EXPECT_EQ(request.value("User-Agent", ""), version_agent + body.value("trelm_version", "?")) << request.dump();
    EXPECT_THAT(body.value("trelm_version", ""), testing::StartsWith("v"));
    EXPECT_LT(request.value("sent", std::int64_t{0}), std::int64_t{1} << 30) << "the answer's body was read";
    if (want.answer == "silent") {
      // The upload's limit is 15 s from its start; the collector's clock starts once it read the
      // body, and the close reaches it through the Core, the proxy core and the proxy server,
      // which on a machine busy with the rest of the suite took up to 1.3 s more.
      EXPECT_GT(request.value("closed_after", 0.0), 10.0) << "the upload gave up early";
      EXPECT_LT(request.value("closed_after", 0.0), 20.0) << "the upload outlived its limit";
    }
    received.insert(request.value("body", ""));
  }
  EXPECT_EQ(received, bodies) << "each body is the stored report";
  EXPECT_TRUE(proxy_log_.Has(std::string("connect to ") + kCollectorName + ":443")) << proxy_log_.Text();

  const Ran listed = Trelm({"reports"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  for (const std::string& name : pending) {
    EXPECT_THAT(listed.out, MatchesRegex("(.|\n)*" + fmt::format("{:<10} ", want.listed) + "[^\n]*" +
                                         name.substr(0, name.size() - 5) + "[^\n]*\n(.|\n)*"))
        << listed.out;
  }
  ASSERT_NO_FATAL_FAILURE(ProveNothingLeaked());
}

INSTANTIATE_TEST_SUITE_P(Answers, IncidentReportTest,
                         testing::Values(Answered{"202", ".sent.json", "sent"},
                                         Answered{"404", ".rejected.json", "rejected"},
                                         Answered{"500", ".json", "pending", " status=500"},
                                         Answered{"silent", ".json", "pending", " err="},
                                         Answered{"huge", ".sent.json", "sent"}),
                         [](const testing::TestParamInfo<Answered>& info) {
                           if (info.param.answer == "huge") return std::string("AHugeBody");
                           if (info.param.answer == "silent") return std::string("NoAnswer");
                           return "Status" + info.param.answer;
                         });

using DiagnosticsArchiveTest = IncidentReportFixture;

// Each `up` and `down` archives the logs on its own and says where; the folder keeps the
// twelve newest.
TEST_F(DiagnosticsArchiveTest, ThirteenUpAndDownRunsLeaveTheTwelveNewestArchives) {
  const std::string root = "/Library/Logs/trelm/diagnostics";
  const std::regex announcement("Diagnostics archived: " + root + "/(trelm-logs-[^\n/]+)\n");
  std::vector<std::string> announced;
  for (int run = 0; run < 13; ++run) {
    const Ran ran = Trelm({run % 2 == 0 ? "up" : "down"});
    ASSERT_EQ(ran.code, 0) << run << ran.out << ran.err << GuardianLog();
    std::smatch found;
    ASSERT_TRUE(std::regex_search(ran.err, found, announcement)) << run << ran.err;
    announced.push_back(found[1].str());
  }
  const std::set<std::string> newest(announced.end() - 12, announced.end());
  ASSERT_EQ(newest.size(), 12U) << "each run archives into a folder of its own";
  const std::vector<std::string> kept = Listing(root);
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), newest);
  ASSERT_NO_FATAL_FAILURE(ProveNothingLeaked());
}

// A 200 MiB log of the Guardian's (the Core's own is rotated when a Core starts): every archive
// that thirty rounds of `up` and `down` write holds its cut copy and stays under its bound,
// and the folder under its total.
TEST_F(DiagnosticsArchiveTest, AHugeLogThroughThirtyRoundsKeepsEveryArchiveAndTheFolderBounded) {
  const std::string root(cli::kDiagnosticsArchiveRoot);
  const Ran planted =
      Inside({"sh", "-c", "yes 'guardian: a line of a log that was never rotated' | head -c 209715200 >> "
                                   "/var/log/trelm-guard.err.log"});
  ASSERT_EQ(planted.code, 0) << planted.err;
  for (int round = 0; round < 30; ++round) {
    for (const char* word : {"up", "down"}) {
      const Ran ran = Trelm({word});
      ASSERT_EQ(ran.code, 0) << round << " " << word << ran.out << ran.err
                             << Inside({"tail", "-n", "40", "/var/log/trelm-guard.err.log"}).out;
    }
  }
  const std::vector<std::string> kept = Listing(root);
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(cli::kKeepAutomaticArchives));
  std::size_t total = 0;
  for (const std::string& folder : kept) {
    const Ran measured = Inside({"du", "-sb", "--apparent-size", root + "/" + folder});
    ASSERT_EQ(measured.code, 0) << measured.err;
    const std::size_t bytes = std::stoull(measured.out);
    EXPECT_GE(bytes, cli::kMaxLogCopyBytes) << folder << " lacks the copy of the huge log";
    EXPECT_LE(bytes, cli::kMaxArchiveBytes) << folder;
    total += bytes;
  }
  std::cout << "thirty rounds: " << kept.size() << " archives kept, " << total << " bytes in all\n";
  EXPECT_LE(total, cli::kMaxKeptArchiveBytes);
  ASSERT_NO_FATAL_FAILURE(ProveNothingLeaked());
}

}  // namespace
}  // namespace trelm
