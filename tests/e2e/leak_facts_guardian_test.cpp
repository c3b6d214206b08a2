// The leak check's facts and reach probes beside the real Guardian protecting a client
// namespace through a real Shadowsocks server: the product's tunnel and protection come from
// the Guardian and the Core, the probes reach the four AI services (one nginx over TLS behind
// the server) through the tunnel, and the bypass path, bound to the physical interface and
// resolving through the DNS server at 1.1.1.1 over it, reaches them around the tunnel without
// the Core's per-application recorder seeing a single one of its connections.
#include <sys/stat.h>

#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_services.h"
#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using namespace std::chrono_literals;

class LeakFactsGuardianTest : public GuardianDaemonFixture {
 protected:
  void SetUp() override {
    for (const auto& answer : ServiceAnswers()) extra_dns_names_.push_back(answer.host);
    GuardianDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!base::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto certificates = MakeServiceCertificates(dir_);
    ASSERT_TRUE(certificates) << certificates.error().message();
    auto nginx = ServiceNginx(dir_, web_ip_);
    ASSERT_TRUE(nginx) << nginx.error().message();
    ASSERT_NE(peers_->Serve(*nginx), nullptr);
    // The resolver only the bypass path asks, beside the Core's tunnel probe target.
    std::vector<std::string> dns = {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=1.1.1.1", "--pid-file=", "--log-queries",
                                    "--log-facility=" + dir_.Join("bypass-queries.log")};
    for (const auto& answer : ServiceAnswers()) dns.push_back("--address=/" + answer.host + "/" + web_ip_);
    ASSERT_NE(peers_->Serve(std::move(dns)), nullptr);
    ASSERT_TRUE(WaitAccepting(*client_, web_ip_, 443));
    // The client's trust store, in its own /etc, takes the test CA.
    ASSERT_TRUE(InsideSucceeds({"sh", "-c", "cat " + dir_.Join("ca.pem") + " >> /etc/ssl/certs/ca-certificates.crt"}));
    // The prober and a fetcher under names of their own, for the recorder's report.
    const std::string curl = std::string(base::TrimSpace(InsideOutput({"sh", "-c", "command -v curl"})));
    ASSERT_TRUE(InsideSucceeds({"cp", TRELM_LEAK_FACTS_PATH, dir_.Join("bypass-prober")}));
    ASSERT_TRUE(InsideSucceeds({"cp", curl, dir_.Join("fetcher")}));
    for (const char* program : {"bypass-prober", "fetcher"}) ASSERT_EQ(::chmod(dir_.Join(program).c_str(), 0755), 0);
  }

  // The leak-facts driver (or its copy) inside, with the Mac's time zone and language.
  std::string LeakFacts(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    base::ProcessSpec spec = Inside(std::move(args));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto run = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(run && run->Success()) << (run ? run->output + run->error_output : run.error().message());
    return run ? run->output : "";
  }

  // The applications the recorder saw on each path in a sampling window of `window`.
  std::map<std::string, std::vector<std::string>> AppsSeen(std::chrono::seconds window) {
    base::ProcessSpec spec = Inside({"runuser", "-u", kOwner, "--", TRELM_EXE_PATH, "apps", "--for",
                                     std::to_string(window.count()) + "s", "--json"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), window + 60s);
    auto run = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(run && run->Success()) << (run ? run->output + run->error_output : run.error().message());
    std::map<std::string, std::vector<std::string>> seen;
    const auto document = nlohmann::json::parse(run ? run->output : "", nullptr, false);
    EXPECT_TRUE(document.is_object() && document.contains("groups")) << (run ? run->output : "");
    if (!document.is_object() || !document.contains("groups") || !document["groups"].is_array()) return seen;
    for (const auto& group : document["groups"]) {
      if (!group.contains("rows") || !group["rows"].is_array()) continue;
      for (const auto& row : group["rows"]) seen[group.value("path", "")].push_back(row.value("app", ""));
    }
    return seen;
  }
};

TEST_F(LeakFactsGuardianTest, TheProductsTunnelAndProtectionAndTheBypassAroundIt) {
  if (IsSkipped()) return;
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(WaitUntil([&] { return Protection() == "protected"; }, 60s)) << GuardianLog();

  // The Core's device, as the kernel lists it.
  std::string tun;
  const std::string links = InsideOutput({"ip", "-o", "link", "show"});
  for (std::string_view line : base::Split(links, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() > 1 && fields[1].starts_with("utun")) tun = std::string(fields[1].substr(0, fields[1].find(':')));
  }
  ASSERT_FALSE(tun.empty());
  const auto facts = nlohmann::json::parse(LeakFacts(TRELM_LEAK_FACTS_PATH, {"facts"}), nullptr, false);
  ASSERT_TRUE(facts.is_object());
  EXPECT_EQ(facts.value("trelm_tun_interface", ""), tun) << facts.dump();
  EXPECT_EQ(facts.value("trelm_protection", ""), "protected") << facts.dump();
  EXPECT_EQ(facts["interface_kinds"].value(tun, 0), 1) << facts.dump();

  // Through the tunnel the services answer as they would, and around it too.
  EXPECT_EQ(LeakFacts(TRELM_LEAK_FACTS_PATH, {"reach", "bypass"}), AnsweredProbes("current") + AnsweredProbes("bypass"));
  const std::string asked = base::ReadFile(dir_.Join("bypass-queries.log")).value_or("");
  for (const auto& answer : ServiceAnswers()) {
    EXPECT_NE(asked.find("query[A] " + answer.host + " from 10.236."), std::string::npos) << asked;
  }

  // While the recorder samples, the bypass probes run beside a slow download through the
  // tunnel (to the address, so without a name lookup): the download is the only connection
  // in the report.
  base::ProcessSpec download = Inside({dir_.Join("fetcher"), "-s", "-o", "/dev/null", "--limit-rate", "200K",
                                       "--max-time", "40", "http://" + web_ip_ + ":" + std::to_string(kWebPort) + "/big.bin"});
  download.stdout_to = base::Output::Discard();
  download.stderr_to = base::Output::Discard();
  auto downloading = base::Process::Start(base::Context::Background(), std::move(download));
  ASSERT_TRUE(downloading);
  auto sampled = std::async(std::launch::async, [&] { return AppsSeen(15s); });
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(LeakFacts(dir_.Join("bypass-prober"), {"reach", "only-bypass"}), AnsweredProbes("bypass"));
  const auto seen = sampled.get();
  (void)(*downloading)->Kill();
  std::string report;
  for (const auto& [path, apps] : seen) {
    for (const auto& app : apps) report += path + ":" + app + " ";
  }
  std::printf("the recorder saw: %s\n", report.c_str());
  EXPECT_EQ(report, "tunnel:fetcher ");
}

}  // namespace
}  // namespace trelm::e2e
