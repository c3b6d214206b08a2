// Overlay networks and their relay bypass, end to end: a namespace with dummy links named
// like the overlays' own, and nginx on its loopback serving the mesh VPN's relay map and a
// DNS-over-HTTPS answer over TLS signed by a test authority made here.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "hostnet/bound_dialer.h"
#include "overlay/relay_map.h"
#include "supervisor/guard/overlay_bypass.h"
#include "supervisor/guard/overlay_host.h"
#include "support/netns.h"
#include "wait_until.h"

namespace trelm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;
using testsupport::NetNamespace;
using namespace std::chrono_literals;

// A namespace plays the Mac, and the bypass code runs inside it against a local HTTPS site at this
// address. SetUp makes the certificates, then the site's files, then starts nginx, whose
// configuration names both, and waits until it accepts. A test adds links with AddLink, enters
// through OnMac, and uses Endpoints to choose which relay map is served and which authority is
// believed. Loopback belongs to each namespace, so the site can be reached only from inside, and
// the port cannot clash with one on the host.
constexpr char kSite[] = "127.0.0.1:8443";

// Makes the parent folders first, since the maps lie two levels down. The stream is a temporary,
// so the file is closed and complete on return.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Keeps the order of detection, which the tests compare as well as the names.
std::vector<std::string> Names(const std::vector<overlay::Tenant>& tenants) {
  std::vector<std::string> out;
  for (const auto& tenant : tenants) out.push_back(tenant.Name);
  return out;
}

class OverlayBypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto mac = NetNamespace::Create();
    ASSERT_TRUE(mac);
    mac_ = std::move(*mac);
    MakeCertificates();
    WriteSite();
    StartNginx();
    ASSERT_TRUE(e2e::WaitUntil([&] { return Accepting(); }, 10s)) << "nginx does not accept";
  }

  std::string Path(const std::string& name) const { return dir_.Join(name); }

  void MakeCertificates() {
    // Arguments shared by the authorities and the server: a new P-256 key, left without a
    // passphrase so that nginx can load it unattended.
    auto ec_key = [](const std::string& key) {
      return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key};
    };
    // Only "ca" signs the server's certificate below. "other-ca" is just as well formed but signed
    // nothing, so choosing it makes verification fail and not the reading of the file.
    for (const std::string ca : {"ca", "other-ca"}) {
      std::vector<std::string> argv = {"openssl", "req", "-x509", "-days", "2", "-subj",
                                       "/CN=trelm " + ca, "-out", Path(ca + ".pem")};
      for (const std::string& arg : ec_key(Path(ca + ".key"))) argv.push_back(arg);
      ASSERT_TRUE(testsupport::HostExec(argv));
    }
    std::vector<std::string> csr = {"openssl", "req", "-subj", "/CN=relay map", "-out",
                                    Path("server.csr")};
    for (const std::string& arg : ec_key(Path("server.key"))) csr.push_back(arg);
    ASSERT_TRUE(testsupport::HostExec(csr));
    // The site is addressed by IP, so the certificate must carry that IP as an alternative name;
    // the common name "relay map" would not match the URL.
    WriteFile(Path("server.ext"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(testsupport::HostExec({"openssl", "x509", "-req", "-days", "2", "-in",
                                       Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
                                       Path("ca.key"), "-CAcreateserial", "-extfile",
                                       Path("server.ext"), "-out", Path("server.pem")}));
  }

  void WriteSite() {
    // Two regions, one address shared by two nodes, one IPv6-only node; keys in any case.
    WriteFile(Path("www/derpmap/good"),
              R"({"Regions":{"1":{"Nodes":[{"IPv4":"203.0.113.10"},{"IPv6":"2001:db8::1"}]},)"
              R"("2":{"nodes":[{"ipv4":"203.0.113.11"},{"IPv4":"203.0.113.10"}]}}})");
    // Well-formed JSON in which no entry is a plain public IPv4 address: private, unspecified,
    // shared, benchmarking and broadcast ranges, and one IPv4 address in mapped IPv6 form. The
    // refusal must therefore come from the address checks and not from parsing.
    WriteFile(Path("www/derpmap/forged"),
              R"({"Regions":{"1":{"Nodes":[{"IPv4":"10.1.2.3"},{"IPv4":"0.0.0.0"},)"
              R"({"IPv4":"192.168.1.1"},{"IPv4":"100.64.1.1"},{"IPv4":"198.18.0.7"},)"
              R"({"IPv4":"::ffff:203.0.113.5"},{"IPv4":"255.255.255.255"}]}}})");
    WriteFile(Path("www/doh.json"), R"({"Status":0,"Answer":[{"type":1,"data":"203.0.113.77"}]})");
  }

  void StartNginx() {
    // In this format string {0} is the temporary folder and {1} is kSite; doubled braces come out
    // as single ones. "daemon off" keeps nginx in the foreground, so the process held in nginx_ is
    // the server itself. The "down" map needs no file, as its location answers 503 directly.
    WriteFile(Path("nginx.conf"), fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  default_type application/json;
  server {{
    listen {1} ssl http2;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/www;
    location = /dns-query {{ default_type application/dns-json; try_files /doh.json =404; }}
    location = /derpmap/down {{ return 503; }}
  }}
}}
)",
                                              dir_.path(), kSite));
    base::ProcessSpec spec{.path = "nginx", .args = {"-c", Path("nginx.conf"), "-p", dir_.path()}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    spec.new_process_group = true;
    auto started = mac_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    nginx_ = std::move(*started);
  }

  // Tries one TCP connection from inside the namespace, without TLS. Each try is limited to 500 ms
  // so that the 10 s wait in SetUp has room for several, and a failure to enter the namespace
  // counts as not accepting.
  bool Accepting() {
    bool up = false;
    (void)mac_->RunInside([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
      up = Direct()->DialContext(ctx, "tcp", kSite).has_value();
      cancel();
    });
    return up;
  }

  static std::shared_ptr<const hostnet::ContextDialer> Direct() {
    return std::make_shared<hostnet::BoundInterfaceDialer>(0);
  }

  supervisor::OverlayBypassEndpoints Endpoints(const std::string& map,
                                               const std::string& ca = "ca.pem") const {
    return {.relay_map_url = std::string("https://") + kSite + "/derpmap/" + map,
            .doh_url = std::string("https://") + kSite + "/dns-query",
            .ca_file = Path(ca)};
  }

  // A dummy link, or a bridge where the kernel has no dummy driver: only the name and the
  // addresses are looked at.
  void AddLink(const std::string& name, const std::string& address = "") {
    if (!mac_->Exec({"ip", "link", "add", name, "type", "dummy"})) {
      ASSERT_TRUE(mac_->Exec({"ip", "link", "add", name, "type", "bridge"}));
    }
    if (!address.empty()) {
      ASSERT_TRUE(mac_->Exec({"ip", "addr", "add", address, "dev", name}));
    }
  }

  // The assertion covers entering the namespace. An ASSERT that fails inside fn leaves only fn,
  // and the caller goes on after this call.
  void OnMac(const std::function<void()>& fn) {
    auto entered = mac_->RunInside(fn);
    ASSERT_TRUE(entered) << entered.error().message();
  }

  // Members are destroyed in reverse order: nginx first, then its namespace, and last the folder
  // that holds its files.
  base::TempDir dir_;
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<base::Process> nginx_;
};

// Takes the coordination addresses from the overlay code's own list, so the expected sets follow
// that list when it changes.
std::vector<std::string> WithControlplane(std::vector<std::string> relays) {
  auto control = overlay::ControlplaneFallbackCIDRs();
  relays.insert(relays.end(), control.begin(), control.end());
  return relays;
}

TEST_F(OverlayBypassTest, DummyOverlayLinksAreDetectedAndLoggedOncePerChange) {
  std::vector<overlay::Tenant> before;
  OnMac([&] { before = supervisor::DetectOverlayTenants(); });
  EXPECT_TRUE(before.empty());
  // Neither link gets an address, so detection has only the names to go by.
  AddLink("tailscale0");
  AddLink("zt5u4f2a");

  base::LogCapture log;
  std::vector<overlay::Tenant> first;
  std::vector<overlay::Tenant> again;
  // The capture starts after the empty detection above. The second call finds the same two
  // overlays and must add no message, which the one-element match below checks.
  OnMac([&] {
    first = supervisor::DetectOverlayTenants();
    again = supervisor::DetectOverlayTenants();
  });
  EXPECT_EQ(Names(first), (std::vector<std::string>{"tailscale", "zerotier"}));
  EXPECT_EQ(Names(again), Names(first));
  EXPECT_THAT(log.Messages(), ElementsAre("overlay coexistence: detected tailscale,zerotier"));
}

TEST_F(OverlayBypassTest, TheRelayMapOverVerifiedTLSGivesTheBypass) {
  // The mesh VPN seen by its address on a utun, the other overlay by its link's name.
  AddLink("utun7", "100.101.102.103/32");
  AddLink("zt5u4f2a");
  OnMac([&] {
    auto fetched = supervisor::TailscaleDERPBypassCIDRs(base::Context::Background(), Direct(),
                                                        Endpoints("good"));
    ASSERT_TRUE(fetched) << fetched.error().message();
    auto want = WithControlplane({"203.0.113.10/32", "203.0.113.11/32"});
    EXPECT_THAT(*fetched, testing::UnorderedElementsAreArray(want));

    // At start: the relay map for the mesh VPN, the other overlay's relays over DoH.
    auto present = supervisor::DetectOverlayTenants();
    auto initial = supervisor::InitialOverlayBypass(base::Context::Background(), Direct(), present,
                                                    Endpoints("good"));
    // The second overlay adds one entry to the same set, the address from the DNS answer.
    want.push_back("203.0.113.77/32");
    EXPECT_THAT(initial, testing::UnorderedElementsAreArray(want));
  });
}

TEST_F(OverlayBypassTest, ForgedUnavailableOrUntrustedMapsAreRefusedAndChangeNothing) {
  struct Case {
    const char* map;
    const char* ca;
    const char* want;
  };
  // One case for each stage of a fetch: the content of a map that arrived, the HTTP status, and
  // the TLS connection. The last message is matched only by its beginning, because the cause
  // follows the colon.
  const Case cases[] = {
      {"forged", "ca.pem", "the DERP map has no IPv4 nodes"},
      {"down", "ca.pem", "the DERP map returned 503"},
      {"good", "other-ca.pem", "could not fetch the DERP map: "},
  };
  OnMac([&] {
    for (const auto& c : cases) {
      auto fetched = supervisor::TailscaleDERPBypassCIDRs(base::Context::Background(), Direct(),
                                                          Endpoints(c.map, c.ca));
      ASSERT_FALSE(fetched) << c.map << " with " << c.ca;
      EXPECT_THAT(fetched.error().message(), StartsWith(c.want)) << c.map << " with " << c.ca;

      // Starts with a known address, so the checks show that applying a failed fetch reports no
      // change and keeps the earlier list.
      supervisor::TailscaleBypassSource source({"203.0.113.10/32"});
      EXPECT_FALSE(source.Apply(fetched)) << c.map;
      EXPECT_EQ(source.CIDRs(), std::vector<std::string>{"203.0.113.10/32"}) << c.map;
    }

    // At start a refused map leaves the built-in relays and coordination addresses.
    base::LogCapture log;
    auto bootstrap = supervisor::TailscaleBootstrapBypassCIDRs(base::Context::Background(),
                                                               Direct(), Endpoints("forged"));
    // The exact size complements the superset check, which alone would still pass if an address
    // from the forged map were added.
    EXPECT_EQ(bootstrap.size(), 26u);
    EXPECT_THAT(bootstrap, IsSupersetOf(overlay::BootstrapFallbackCIDRs()));
    EXPECT_THAT(log.Messages(),
                ElementsAre("tailscale bootstrap bypass: the DERP map has no IPv4 nodes; the "
                            "built-in bootstrap bypass is used for now, and the background retry "
                            "keeps going"));
  });
}

}  // namespace
}  // namespace trelm
