// The Core's own DNS upstreams and list downloads against real peers: nginx serving
// DNS-over-HTTPS JSON and the China lists over TLS (a test authority made here), dnsmasq
// with fixed zones, microsocks as the tunnel's SOCKS port. The Core side runs in a "mac"
// namespace whose default route leads to a "peer" namespace holding the servers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/bound_dialer.h"
#include "platform/system_command.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/dns/run_dns.h"
#include "supervisor/lists/refresh.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::NetNamespace;
using namespace std::chrono_literals;

constexpr char kMac[] = "10.202.0.1";
// The peer's address serves three roles: the Mac's default gateway, the listen address of the
// servers on ports 443, 53 and 1080, and a name in the server certificate.
constexpr char kPeer[] = "10.202.0.2";
constexpr char kDoHAnswer[] = "10.202.0.77";
constexpr char kCorpHost[] = "10.202.0.88";
constexpr int kBigRecords = 60;

// Replaces the whole file and makes its parent folders first, so nested paths such as
// www/lists/good need no setup.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each test gets fresh namespaces, certificates and servers. Data flows from the code under test
// in `mac_`, over the en0-phys0 pair, to the servers in `peer_`, which read their files from
// `dir_`.
class DNSUpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // The skip above only returns from its helper, so SetUp has to leave by itself before it
    // touches namespaces.
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto mac = NetNamespace::Create();
    auto peer = NetNamespace::Create();
    ASSERT_TRUE(mac && peer);
    mac_ = std::move(*mac);
    peer_ = std::move(*peer);
    ASSERT_TRUE(mac_->AddVeth({"en0", std::string(kMac) + "/24"},
                              {"phys0", std::string(kPeer) + "/24"}, peer_.get()));
    ASSERT_TRUE(mac_->Exec({"ip", "route", "add", "default", "via", kPeer}));
    // Certificates and site come before nginx, whose configuration names both. The servers come
    // after the veth pair, since they bind to the peer's address on it.
    MakeCertificates();
    WriteSite();
    StartNginx();
    StartDnsmasq();
    StartSocks();
    // Nginx, dnsmasq and microsocks, in that order. The probe is a TCP connect, which works for
    // port 53 too because dnsmasq also listens on TCP.
    for (int port : {443, 53, 1080}) {
      ASSERT_TRUE(WaitAccepting(kPeer, port)) << "nothing accepts on port " << port;
    }
  }

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  void MakeCertificates() {
    // Arguments that make a new P-256 key without a passphrase (`-nodes`), so neither openssl nor
    // nginx stops to ask for one.
    auto ec_key = [](const std::string& key) {
      return std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes", "-keyout", key};
    };
    // Two self-signed authorities, of which only "ca" signs the server's certificate. "other-ca"
    // exists to be the wrong trust anchor in the refusal check.
    for (const std::string ca : {"ca", "other-ca"}) {
      std::vector<std::string> argv = {"openssl", "req", "-x509", "-days", "2", "-subj",
                                       "/CN=trelm " + ca, "-out", Path(ca + ".pem")};
      for (const std::string& arg : ec_key(Path(ca + ".key"))) argv.push_back(arg);
      ASSERT_TRUE(testsupport::HostExec(argv));
    }
    std::vector<std::string> csr = {"openssl", "req", "-subj", "/CN=peer", "-out", Path("server.csr")};
    for (const std::string& arg : ec_key(Path("server.key"))) csr.push_back(arg);
    ASSERT_TRUE(testsupport::HostExec(csr));
    WriteFile(Path("server.ext"), std::string("subjectAltName=IP:") + kPeer + ",IP:127.0.0.1\n");
    ASSERT_TRUE(testsupport::HostExec({"openssl", "x509", "-req", "-days", "2", "-in",
                                       Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
                                       Path("ca.key"), "-CAcreateserial", "-extfile",
                                       Path("server.ext"), "-out", Path("server.pem")}));
  }

  void WriteSite() {
    // The first record is a CNAME (type 5) and the second an A record (type 1), so a resolver must
    // pick by type: two records in, one address out. The file is static, so every name asked gets
    // the same answer.
    WriteFile(Path("www/doh.json"), std::string(R"({"Status":0,"Answer":[{"type":5,"data":"alias.test."},)") +
                                        R"({"type":1,"data":")" + kDoHAnswer + R"("}]})");
    // Status 3 is DNS's "no such name", sent with HTTP 200, so the failure shows only in the JSON.
    WriteFile(Path("www/nx.json"), R"({"Status":3})");
    WriteFile(Path("www/lists/good/domains.txt"), "# refreshed\nfresh.cn\nqq.com\n");
    WriteFile(Path("www/lists/good/cidrs.txt"), "36.0.0.0/8\n");
    // In each bad set just one file is wrong and its partner is valid, so a refusal can come only
    // from the intended file. The set "missing" is not written at all, which makes nginx answer
    // 404.
    WriteFile(Path("www/lists/empty/domains.txt"), "");
    WriteFile(Path("www/lists/empty/cidrs.txt"), "36.0.0.0/8\n");
    WriteFile(Path("www/lists/garbage/domains.txt"), "<!doctype html><title>portal</title>\n");
    WriteFile(Path("www/lists/garbage/cidrs.txt"), "36.0.0.0/8\n");
    WriteFile(Path("www/lists/catchall/domains.txt"), "fresh.cn\n");
    WriteFile(Path("www/lists/catchall/cidrs.txt"), "36.0.0.0/8\n0.0.0.0/1\n");
  }

  void StartNginx() {
    // Doubled braces are fmt's escape for nginx's own; {0} is the temporary directory and {1} the
    // peer's address. "daemon off" keeps nginx in the foreground, so the process held in `peers_`
    // is nginx itself. The `location =` blocks match the path without its query string, so any
    // name and type reach the same JSON file.
    WriteFile(Path("nginx.conf"), fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  default_type text/plain;
  server {{
    listen {1}:443 ssl http2;
    listen 127.0.0.1:443 ssl http2;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/www;
    location = /dns-query {{ default_type application/dns-json; try_files /doh.json =404; }}
    location = /nx-query {{ default_type application/dns-json; try_files /nx.json =404; }}
  }}
}}
)",
                                              dir_.path(), kPeer));
    Start({.path = "nginx", .args = {"-c", Path("nginx.conf"), "-p", dir_.path()}});
  }

  void StartDnsmasq() {
    // With no upstreams and no hosts file, dnsmasq knows just the records given here. An
    // `--address` entry with nothing after the domain makes it answer that the name does not
    // exist.
    std::vector<std::string> args = {
        "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--user=root", "--bind-interfaces", std::string("--listen-address=") + kPeer,
        "--port=53", "--pid-file=" + Path("dnsmasq.pid"),
        std::string("--host-record=db.corp.test,") + kCorpHost, "--address=/missing.corp.test/"};
    for (int i = 1; i <= kBigRecords; ++i) {
      args.push_back(fmt::format("--host-record=big.corp.test,10.203.0.{}", i));
    }
    Start({.path = "dnsmasq", .args = std::move(args)});
  }

  void StartSocks() { Start({.path = "microsocks", .args = {"-i", kPeer, "-p", "1080"}}); }

  // Starts a server in the peer namespace and keeps its handle in `peers_` for the rest of the
  // test. Readiness is not awaited here; SetUp does that once all are started.
  void Start(base::ProcessSpec spec) {
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    spec.new_process_group = true;
    auto started = peer_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    peers_.push_back(std::move(*started));
  }

  // Tries to connect from the Mac side until it succeeds or 10 s have passed, which also proves
  // the route between the namespaces. The deadline is checked between attempts, so the last one
  // may run slightly past it.
  bool WaitAccepting(const std::string& host, int port) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Interface indexes start at 1, so 0 names no interface: the probe does not depend on the
    // physical interface lookup that the tests exercise.
    hostnet::BoundInterfaceDialer plain(0);
    while (std::chrono::steady_clock::now() < until) {
      bool up = false;
      (void)mac_->RunInside([&] {
        // Each attempt has its own 500 ms limit, so one hanging connect cannot use up the whole
        // wait.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
        up = plain.DialContext(ctx, "tcp", host + ":" + std::to_string(port)).has_value();
        cancel();
      });
      if (up) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Runs fn inside the Mac namespace, where the Core's direct dialer is the physical one.
  void OnMac(const std::function<void(std::shared_ptr<const hostnet::ContextDialer>)>& fn) {
    // An ASSERT that fails inside this callback, or inside `fn`, returns only from that function.
    // Tests that use a result after OnMac must check it again themselves.
    auto entered = mac_->RunInside([&] {
      auto physical = hostnet::PhysicalInterfaceDialer(base::Context::Background());
      ASSERT_TRUE(physical) << physical.error().message();
      EXPECT_NE(physical->interface_index(), 0u);
      // The dialer is copied into shared ownership because `physical` ends with this callback,
      // while an object built by `fn` may live on.
      fn(std::make_shared<hostnet::BoundInterfaceDialer>(*physical));
    });
    ASSERT_TRUE(entered) << entered.error().message();
  }

  std::string DoHURL(const std::string& path = "/dns-query") const {
    return std::string("https://") + kPeer + path;
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> peer_;
  // Declared last and so destroyed first: the server handles go before the namespaces they run in
  // and the directory they read.
  std::vector<std::unique_ptr<base::Process>> peers_;
};

TEST_F(DNSUpstreamTest, DoHGoesThroughTheDirectDialerOverVerifiedHTTP2) {
  OnMac([&](std::shared_ptr<const hostnet::ContextDialer> direct) {
    supervisor::HTTPGetter getter(direct, {.timeout = 5s, .ca_file = Path("ca.pem")});
    auto reply = getter.Get(base::Context::Background(), DoHURL() + "?name=x.test&type=A",
                            {"Accept: application/dns-json"});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // HTTP/2 over TLS is agreed during the handshake, so this shows that both sides negotiated it.
    EXPECT_EQ(reply->http_version, 2);

    auto resolver = supervisor::newResolver(DoHURL(), direct, Path("ca.pem"));
    auto all = resolver->ResolveAll(base::Context::Background(), "anything.test");
    ASSERT_TRUE(all) << all.error().message();
    // One address from two records: the CNAME was left out.
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].String(), kDoHAnswer);

    auto nx = supervisor::newResolver(DoHURL("/nx-query"), direct, Path("ca.pem"))
                  ->Resolve(base::Context::Background(), "gone.test");
    ASSERT_FALSE(nx);
    EXPECT_EQ(nx.error().message(), "DoH resolution failed, Status=3");

    // A certificate from an authority not trusted is refused, whether the trusted one is
    // another test authority or the system's store.
    for (const std::string& ca : {Path("other-ca.pem"), std::string()}) {
      auto refused = supervisor::newResolver(DoHURL(), direct, ca)
                         ->Resolve(base::Context::Background(), "anything.test");
      ASSERT_FALSE(refused) << ca;
      EXPECT_THAT(refused.error().message(), StartsWith("DoH request: Get "));
      // The word "certificate" separates a trust refusal from any other failed request, such as a
      // connection refused.
      EXPECT_THAT(refused.error().message(), HasSubstr("certificate")) << ca;
    }
  });
}

TEST_F(DNSUpstreamTest, PlainResolverAsksTheServerItself) {
  OnMac([&](std::shared_ptr<const hostnet::ContextDialer> direct) {
    // The same factory as for DoH: given a bare address instead of an https URL, it speaks
    // ordinary DNS to that server.
    auto resolver = supervisor::newResolver(kPeer, direct);
    auto one = resolver->Resolve(base::Context::Background(), "db.corp.test");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->String(), kCorpHost);

    auto missing = resolver->Resolve(base::Context::Background(), "missing.corp.test");
    ASSERT_FALSE(missing);
    // The typed error matters here: `not_found` tells a name that does not exist from a server
    // that failed to answer.
    const auto* lookup = base::As<hostnet::LookupError>(missing.error());
    ASSERT_NE(lookup, nullptr) << missing.error().message();
    EXPECT_TRUE(lookup->not_found);

    // Sixty records do not fit a plain UDP answer: the truncated answer is asked again
    // over TCP.
    auto big = resolver->ResolveAll(base::Context::Background(), "big.corp.test");
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->size(), static_cast<std::size_t>(kBigRecords));
  });
}

TEST_F(DNSUpstreamTest, FilterUsesTheDoHChinaServerAndSplitDNSItsDnsmasq) {
  // The China upstream is nginx's DoH endpoint and corp.test is split off to dnsmasq, so both
  // upstream kinds work behind one listener.
  auto config = config::Parse(fmt::format(
      "server: trojan://secret@a.example.com:443#A\n"
      "dns:\n  china: {}\n  split:\n    - domains: [corp.test]\n      server: {}\n",
      DoHURL(), kPeer));
  ASSERT_TRUE(config) << config.error().message();
  std::vector<std::function<void()>> undos;
  std::optional<supervisor::runDNS> dns;
  OnMac([&](std::shared_ptr<const hostnet::ContextDialer> direct) {
    supervisor::DNSPlatform platform{
        .direct_dialer = direct,
        .resolve_servers = [](const config::Config&) -> base::Result<supervisor::HostAddrs> {
          return supervisor::HostAddrs{{"a.example.com", {*base::ParseAddr("192.0.2.1")}}};
        }};
    auto prepared = supervisor::prepareRunDNS(
        *config, platform, [&](std::string, std::function<void()> undo) { undos.push_back(undo); },
        {.listen_dns = "127.0.0.1:5353", .doh_ca_file = Path("ca.pem")});
    ASSERT_TRUE(prepared) << prepared.error().message();
    dns = std::move(*prepared);
  });
  // Stops the test here if the callback above left early, before `dns` was set.
  ASSERT_TRUE(dns);
  // The system resolver's view: queries to the listener.
  auto dig = [&](const std::string& name) {
    // Runs in the Mac namespace because the listener is on that namespace's loopback. A single try
    // keeps a lost or late first answer from being hidden by a retry.
    auto out = mac_->Exec({"dig", "@127.0.0.1", "-p", "5353", "+short", "+tries=1", "+time=5", name});
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message());
    return out ? std::string(base::TrimSpace(*out)) : std::string();
  };
  EXPECT_EQ(dig("router.lan"), kDoHAnswer);
  EXPECT_EQ(dig("db.corp.test"), kCorpHost);
  EXPECT_EQ(dig("a.example.com"), "192.0.2.1");
  // Neither upstream holds an address like this, so the name was answered locally. The prefix
  // accepts 198.18.x and 198.19.x alike.
  EXPECT_THAT(dig("elsewhere.example"), StartsWith("198.1"));
  // Both addresses occur only in DNS answers and not in the configuration, so finding them in the
  // set shows that the answers were recorded.
  EXPECT_TRUE(dns->splitDirect->Contains(*base::ParseAddr(kDoHAnswer)));
  EXPECT_TRUE(dns->splitDirect->Contains(*base::ParseAddr(kCorpHost)));
  ASSERT_EQ(undos.size(), 1u);
  // Run last, after all queries and checks have used the listener.
  undos[0]();
}

TEST_F(DNSUpstreamTest, ListRefreshThroughTheTunnelsSOCKSPort) {
  auto config = config::Parse("server: trojan://secret@a.example.com:443#A\ndata_dir: " +
                              Path("data") + "\n");
  ASSERT_TRUE(config) << config.error().message();
  const std::string domains = Path("data/china_domain.txt");
  const std::string cidrs = Path("data/china_cidr4.txt");
  WriteFile(domains, "old.cn\n");
  WriteFile(cidrs, "1.0.1.0/24\n");
  // Reads both files again on each call, so the router it returns reflects what is on disk at that
  // moment.
  auto rebuild = [&]() { return supervisor::rebuildRouterFromFiles(*config, domains, cidrs, false); };
  auto first = rebuild();
  ASSERT_TRUE(first);
  std::shared_ptr<const route::Router> current = std::make_shared<const route::Router>(*first);
  int installs = 0;
  // The lists are served on the peer's own loopback, which only the SOCKS port reaches.
  auto sources = [](const std::string& set) {
    return supervisor::ListSources{.domain = "https://127.0.0.1/lists/" + set + "/domains.txt",
                                   .cidr4 = "https://127.0.0.1/lists/" + set + "/cidrs.txt"};
  };
  auto action = [&](const std::string& set) {
    return supervisor::newListRefreshAction({
        .socks_addr = [] { return std::string(kPeer) + ":1080"; },
        .data_dir = Path("data"),
        .sources = sources(set),
        .rebuild = rebuild,
        .install = [&](std::shared_ptr<const route::Router> router) {
          // Swapping the pointer is the whole hot reload here; `decide` reads `current` at each
          // call and so sees the new router at once.
          current = std::move(router);
          ++installs;
        },
        .ca_file = Path("ca.pem"),
    });
  };
  auto decide = [&](const std::string& name) { return current->Decide({.Domain = name}); };

  struct Case {
    std::string set, why;
  } refused[] = {
      {"missing", "fetching china_domain.txt: HTTP 404"},
      {"empty", "china_domain.txt is empty"},
      {"garbage", "china_domain.txt line 1 is not a domain"},
      {"catchall", "china_cidr4.txt line 2: 0.0.0.0/1 is shorter than /8"},
  };
  OnMac([&](std::shared_ptr<const hostnet::ContextDialer>) {
    for (const Case& c : refused) {
      // A new capture for each set, so that the check for exactly one message does not count those
      // of earlier sets.
      base::LogCapture log;
      EXPECT_FALSE(supervisor::runRefresh(base::Context::Background(), action(c.set))) << c.set;
      EXPECT_THAT(log.Messages(),
                  ElementsAre(StartsWith("the list refresh failed (the old list is kept): " + c.why)))
          << c.set;
      // A refused refresh must leave all four unchanged: both files, the install count and the
      // routing decision. The valid partner file must not be written either.
      EXPECT_EQ(*base::ReadFile(domains), "old.cn\n") << c.set;
      EXPECT_EQ(*base::ReadFile(cidrs), "1.0.1.0/24\n") << c.set;
      EXPECT_EQ(installs, 0) << c.set;
      EXPECT_EQ(decide("www.old.cn"), route::Decision::Direct) << c.set;
    }
    base::LogCapture log;
    ASSERT_TRUE(supervisor::runRefresh(base::Context::Background(), action("good")));
    EXPECT_THAT(log.Messages(), ElementsAre("the china list was refreshed and hot-reloaded"));
  });
  // The downloaded text is stored as served, its comment line included.
  EXPECT_EQ(*base::ReadFile(domains), "# refreshed\nfresh.cn\nqq.com\n");
  EXPECT_EQ(*base::ReadFile(cidrs), "36.0.0.0/8\n");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(decide("www.fresh.cn"), route::Decision::Direct);
  EXPECT_EQ(decide("www.old.cn"), route::Decision::Proxy);
  EXPECT_EQ(current->DecideIP(*base::ParseAddr("36.1.2.3")), route::Decision::Direct);
}

}  // namespace
}  // namespace trelm
