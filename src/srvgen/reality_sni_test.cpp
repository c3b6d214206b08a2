#include "srvgen/reality_sni.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/netns.h"

namespace trelm::srvgen {
namespace {

base::ProcessResult Shell(const std::string& script, const std::string& dir) {
  auto ran = base::RunProcess(base::Context::Background(), {.path = "sh", .args = {"-c", script, "sh"}, .dir = dir});
  EXPECT_TRUE(ran && ran->Success()) << script << (ran ? ran->error_output : "");
  return ran ? *ran : base::ProcessResult{};
}

// Handshake sites in a namespace of their own, each on 127.0.0.N:443 with its own limits.
class RealitySNITest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    if (!base::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto made = testsupport::NetNamespace::Create();
    ASSERT_TRUE(made) << made.error().message();
    ns_ = std::move(*made);
    // An Ed25519 CA and serial numbers of a fixed length: the signatures, and so the
    // certificates' sizes, do not vary from one run to the next.
    Shell("openssl req -x509 -newkey ed25519 -nodes -days 2 -subj /CN=sni-ca -keyout ca.key -out ca.pem 2>/dev/null && "
          "openssl ecparam -name prime256v1 -genkey -noout -out leaf.key",
          dir_.path());
    ca_der_ = std::stoi(Shell("openssl x509 -in ca.pem -outform DER | wc -c", dir_.path()).output);
  }
  void TearDown() override { nginx_.reset(); }

  // A leaf for 127.0.0.N whose padding makes leaf and CA together `total` bytes (0: none).
  void Leaf(int n, int total) {
    int padding = 1;
    for (int round = 0; round < 8; ++round) {
      const int size = LeafBytes(n, padding);
      if (total == 0 || size + ca_der_ == total) return;
      padding += total - ca_der_ - size;
      ASSERT_GT(padding, 0);
    }
    FAIL() << "no padding gives " << total << " bytes";
  }
  int LeafBytes(int n, int padding) {
    std::ofstream(dir_.Join(fmt::format("ext{}", n)))
        << "subjectAltName=IP:127.0.0." << n << "\nnsComment=\"" << std::string(padding, 'a') << "\"\n";
    return std::stoi(Shell(fmt::format("openssl req -new -key leaf.key -subj /CN=127.0.0.{0} -out leaf{0}.csr && "
                                       "openssl x509 -req -in leaf{0}.csr -CA ca.pem -CAkey ca.key -set_serial 4096 "
                                       "-days 2 -extfile ext{0} -out leaf{0}.pem 2>/dev/null && cat leaf{0}.pem ca.pem > "
                                       "chain{0}.pem && openssl x509 -in leaf{0}.pem -outform DER | wc -c",
                                       n),
                           dir_.path())
                         .output);
  }
  // nginx serving each site: its address, its TLS versions and its key-exchange groups.
  void Serve(const std::vector<std::tuple<int, std::string, std::string>>& sites) {
    std::string servers;
    for (const auto& [n, protocols, curves] : sites) {
      servers += fmt::format(
          "  server {{\n    listen 127.0.0.{0}:443 ssl;\n    ssl_certificate {1}/chain{0}.pem;\n    ssl_certificate_key "
          "{1}/leaf.key;\n    ssl_protocols {2};\n    ssl_ecdh_curve {3};\n    return 200;\n  }}\n",
          n, dir_.path(), protocols, curves);
    }
    ASSERT_TRUE(base::MkdirAll(dir_.Join("logs"), 0755));
    std::ofstream(dir_.Join("nginx.conf")) << "daemon off;\nmaster_process off;\nerror_log stderr;\npid " << dir_.Join("nginx.pid")
                                           << ";\nevents {}\nhttp {\n  access_log off;\n" << servers << "}\n";
    base::ProcessSpec spec{.path = "nginx", .args = {"-p", dir_.path(), "-c", dir_.Join("nginx.conf")}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = ns_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    nginx_ = std::move(*started);
    for (const auto& site : sites) {
      const int n = std::get<0>(site);
      ASSERT_TRUE(ns_->Exec({"bash", "-c",
                             fmt::format("for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.{}/443) 2>/dev/null && exit 0; "
                                         "sleep 0.1; done; exit 1",
                                         n)},
                            std::chrono::seconds(15)));
    }
  }
  std::vector<std::string> Check(const std::string& sni, bool trust_ca = true) {
    std::vector<std::string> advice;
    EXPECT_TRUE(ns_->RunInside([&] {
      advice = CheckRealitySNI(sni, {.ca_file = trust_ca ? dir_.Join("ca.pem") : "", .limit = std::chrono::seconds(8)});
    }));
    return advice;
  }

  base::TempDir dir_;
  int ca_der_ = 0;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  std::unique_ptr<base::Process> nginx_;
};

TEST_F(RealitySNITest, AdviceForEachKindOfUnfitSite) {
  if (IsSkipped()) return;
  Leaf(1, 0);
  Leaf(2, 0);
  Leaf(3, 0);
  Leaf(4, realityCertChainWarnBytes);
  Leaf(5, realityCertChainWarnBytes + 1);
  Serve({{1, "TLSv1.3", "X25519"},
         {2, "TLSv1.2", "X25519:prime256v1"},
         {3, "TLSv1.3", "prime256v1"},
         {4, "TLSv1.3", "X25519"},
         {5, "TLSv1.3", "X25519"}});
  const std::string unfit = "⚠ 无法以 TLS1.3+X25519 连到 127.0.0.{}:443(reality 二者皆必需):";
  const std::string hint = "\n   换个 SNI 或确认它可达且支持 TLS1.3+X25519。";
  EXPECT_EQ(Check("127.0.0.1"), std::vector<std::string>{});
  EXPECT_EQ(Check("127.0.0.4"), std::vector<std::string>{});
  for (int n : {2, 3, 9}) {
    const auto advice = Check(fmt::format("127.0.0.{}", n));
    ASSERT_EQ(advice.size(), 1u) << n;
    EXPECT_TRUE(advice[0].starts_with(fmt::format(fmt::runtime(unfit), n))) << advice[0];
    EXPECT_TRUE(advice[0].ends_with(hint)) << advice[0];
  }
  const auto refused = Check("127.0.0.9");
  EXPECT_NE(refused[0].find("connection refused"), std::string::npos) << refused[0];
  const auto untrusted = Check("127.0.0.1", false);
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_NE(untrusted[0].find("certificate"), std::string::npos) << untrusted[0];
  EXPECT_EQ(Check("127.0.0.5"),
            std::vector<std::string>{"⚠ 127.0.0.5 证书链 4501B 偏大(>4500B),reality 借壳握手很可能失败(www.apple.com 实测就挂)。\n"
                                     "   建议换更小证书的站:www.microsoft.com / www.cloudflare.com / gateway.icloud.com。"});
}

}  // namespace
}  // namespace trelm::srvgen
