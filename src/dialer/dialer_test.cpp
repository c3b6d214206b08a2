// Dialer decisions against fakes of its own interfaces that record what was dialled,
// counted and recorded.
#include "dialer/dialer.h"

#include <cerrno>
#include <utility>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/system_error.h"
#include "base/thread.h"

namespace trelm::dialer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Its socket number is a stand-in: nothing reads or writes through it.
constexpr int kNullConnFd = 42;

// A connection that moves no data. Given counters, it reports how often it was closed and how many
// bytes were noted, which shows what the wrapper around it passes through.
class NullConn final : public Conn {
 public:
  // Both counters are optional and borrowed, so they must outlive the connection.
  explicit NullConn(std::atomic<int>* closes = nullptr, std::atomic<std::size_t>* noted = nullptr)
      : closes_(closes), noted_(noted) {}
  base::Result<std::size_t> Read(std::span<std::byte>) override { return 0; }
  base::Result<std::size_t> Write(std::span<const std::byte> d) override { return d.size(); }
  base::Status Close() override {
    // Counts every call and does not guard against repeats, so a test can tell the wrapper's calls
    // from its single report to the recorder.
    if (closes_) ++*closes_;
    return base::Ok();
  }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  base::Status SetDeadline(Deadline) override { return base::Ok(); }
  base::Status SetReadDeadline(Deadline) override { return base::Ok(); }
  base::Status SetWriteDeadline(Deadline) override { return base::Ok(); }
  // Gives the number away once; a second call returns -1, as the descriptor then belongs to the
  // caller.
  int ReleaseFd() override { return std::exchange(fd_, -1); }
  void NoteRead(std::size_t n) override { Note(n); }
  void NoteWritten(std::size_t n) override { Note(n); }

 private:
  void Note(std::size_t n) {
    if (noted_) *noted_ += n;
  }
  std::atomic<int>* closes_;
  std::atomic<std::size_t>* noted_;
  int fd_ = kNullConnFd;
};

// A connection whose setup the loop has still to finish; its one step fails with `fails`.
class PendingConn final : public Conn, private hostnet::PendingSetup {
 public:
  explicit PendingConn(base::Error fails) : fails_(std::move(fails)) {}
  base::Result<std::size_t> Read(std::span<std::byte>) override { return 0; }
  base::Result<std::size_t> Write(std::span<const std::byte> d) override { return d.size(); }
  base::Status Close() override { return base::Ok(); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  base::Status SetDeadline(Deadline) override { return base::Ok(); }
  base::Status SetReadDeadline(Deadline) override { return base::Ok(); }
  base::Status SetWriteDeadline(Deadline) override { return base::Ok(); }
  // Returning itself marks the connection as unfinished. The private base is convertible here
  // because the conversion happens inside the class.
  hostnet::PendingSetup* Setup() override { return this; }

 private:
  // Failing on the first step makes the error arrive after StartDial has already succeeded, the
  // case the WhenFailed callback in Dialer::Connect is for.
  base::Result<Step> Move() override { return base::Fail(fails_); }
  base::Error fails_;
};

// Records "name network address" of every dial into a shared log.
class RecordingDialer final : public ContextDialer {
 public:
  // The log is borrowed and has no lock, so dials that share it must not run at the same time.
  RecordingDialer(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context&, std::string_view network,
                                                  std::string_view address) const override {
    // Logged before the failure check, so a dial that fails still appears in the log.
    log_->push_back(fmt::format("{} {} {}", name_, network, address));
    if (fail) return base::Fail(*fail);
    return std::unique_ptr<Conn>(std::make_unique<NullConn>(closes, noted));
  }
  // Even when enabled this holds for TCP alone, as UDP is never started on a loop.
  bool DialsWithoutBlocking(std::string_view network) const override {
    return starts_on_loop && network == "tcp";
  }
  // Logged with "started"; the setup fails with `fail` once the loop moves it.
  base::Result<std::unique_ptr<Conn>> StartDial(std::string_view network,
                                                std::string_view address) const override {
    log_->push_back(fmt::format("{} {} {} started", name_, network, address));
    // Without a configured error the setup still fails if moved, so a test that advances it by
    // mistake notices.
    return std::unique_ptr<Conn>(
        std::make_unique<PendingConn>(fail.value_or(base::Error("never advanced"))));
  }
  // These fields are changed through the rig's non-const pointers after the dialer already holds
  // the same objects as const.
  std::optional<base::Error> fail;
  bool starts_on_loop = false;
  std::atomic<int>* closes = nullptr;
  std::atomic<std::size_t>* noted = nullptr;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class FixedResolver final : public Resolver {
 public:
  base::Result<base::IPAddr> Resolve(const base::Context&, std::string_view host) const override {
    if (host == "nx.test") {
      return base::Fail(base::Error("lookup nx.test: no such host")
                            .WithDetail(hostnet::LookupError{.not_found = true}));
    }
    return *base::ParseAddr("203.0.113.50");
  }
};

// Turns each counter call into one string, so a test checks kinds, arguments and order together.
// An empty rule leaves its space behind: source "server" with no rule gives "R server ".
class RecordingCounter final : public DecisionCounter {
 public:
  void Blocked() override { Add("Blocked"); }
  void Direct() override { Add("Direct"); }
  void DirectFailed() override { Add("DirectFailed"); }
  void Proxy() override { Add("Proxy"); }
  void ProxyFailed() override { Add("ProxyFailed"); }
  void RuleAttempt(std::string_view s, std::string_view r) override {
    Add(fmt::format("R {} {}", s, r));
  }
  void RuleFailure(std::string_view s, std::string_view r, std::string_view k) override {
    Add(fmt::format("F {} {} {}", s, r, k));
  }
  void UDPBlocked() override { Add("UDPBlocked"); }
  std::vector<std::string> calls;

 private:
  void Add(std::string call) {
    // The lock covers adding only; tests read calls after the dials that fill it are done.
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  std::mutex mu_;
};

// Keeps every record as "path source rule destination"; port and protocol are dropped. An empty
// rule shows as two spaces in a row.
class RecordingApps final : public AppRecorder {
 public:
  std::uint64_t Record(std::uint16_t, bool, std::string_view path, std::string_view source,
                       std::string_view rule, std::string_view destination) override {
    std::lock_guard lock(mu_);
    records.push_back(fmt::format("{} {} {} {}", path, source, rule, destination));
    // Ids start at 1, because the dialer takes slot 0 for a flow that was not recorded.
    return ++next_;
  }
  void ConnClosed(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    closed.push_back(id);
  }
  std::vector<std::string> records;
  std::vector<std::uint64_t> closed;

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
};

// For literals only: the parse result is dereferenced without a check.
base::IPAddr IP(std::string_view text) { return *base::ParseAddr(text); }

std::shared_ptr<const route::Router> TestRouter() {
  auto router = std::make_shared<route::Router>();
  router->UserProxy = std::make_shared<route::DomainSet>(route::NewDomainSet({"proxied.test"}));
  router->UserDirect =
      std::make_shared<route::DomainSet>(route::NewDomainSet({"direct.test", "nx.test"}));
  router->UserDirectIP =
      std::make_shared<route::CIDRSet>(route::NewCIDRSet({"198.51.100.0/24"}));
  router->UserProxyIP = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"192.0.2.0/24"}));
  router->ChinaDomain = std::make_shared<route::DomainSet>(route::NewDomainSet({"cn.test"}));
  router->ChinaCIDR = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"203.0.113.0/24"}));
  router->UserEgress = std::make_shared<route::EgressSet>(
      *route::NewEgressSet({{"office", "10.9.0.0/16"}, {"lab", "10.8.0.0/16"}}));
  return router;
}

// What a case varies about the rig. The defaults describe a healthy tunnel, no kill switch, no UDP
// transport and the "proxy" UDP mode.
struct Options {
  bool killswitch = false;
  bool healthy = true;
  // Off by default, so UDP in proxy mode goes through the main tunnel and is reported as
  // "udp_proxy_fallback".
  bool udp_transport = false;
  bool udp_healthy = true;
  std::string udp_mode = "proxy";
  bool router = true;
};

// A dialer over recording fakes: "direct", "tunnel", "udp" and egress "office" ("lab" is
// named by the rules but not wired); 10.0.0.1 is a proxy server.
struct Rig {
  explicit Rig(const Options& options = {}) {
    auto pool = fakeip::New("198.18.0.0/15");
    fake = *pool;
    dialer.Fake = fake;
    dialer.Resolver = std::make_shared<FixedResolver>();
    direct = std::make_shared<RecordingDialer>("direct", &dialed);
    tunnel = std::make_shared<RecordingDialer>("tunnel", &dialed);
    udp = std::make_shared<RecordingDialer>("udp", &dialed);
    office = std::make_shared<RecordingDialer>("office", &dialed);
    dialer.Direct = direct;
    dialer.Killswitch = options.killswitch;
    dialer.Stats = counter;
    dialer.AppRecorder = apps;
    dialer.UDPMode = options.udp_mode;
    split = std::make_shared<splitdns::Set>();
    // One address known to split DNS. It is outside the router's ranges, so without this set it
    // would go to the tunnel.
    split->Add(IP("100.64.0.53"));
    dialer.SplitDirect = split;
    if (options.router) dialer.SetRouter(TestRouter());
    // Copied into locals so that the health functions capture plain values; options may refer to a
    // temporary that ends with the constructor call.
    const bool healthy = options.healthy, udp_healthy = options.udp_healthy;
    // Stays null unless asked for, which is how the dialer sees that there is no UDP transport.
    std::shared_ptr<const Transport> udp_transport;
    if (options.udp_transport) {
      udp_transport =
          std::make_shared<Transport>(Transport{udp, [udp_healthy] { return udp_healthy; }});
    }
    dialer.SetTransportGeneration(
        std::make_shared<Transport>(Transport{tunnel, [healthy] { return healthy; }}),
        udp_transport);
    dialer.SetEgresses({{"office", office}});
    dialer.SetServerAddresses([](const base::IPAddr& ip) { return ip == IP("10.0.0.1"); });
  }

  base::Result<std::unique_ptr<Conn>> Dial(route::Meta meta, std::string_view initial = {}) {
    return dialer.DialWithInitial(base::Context::Background(), meta, initial);
  }

  // Declared first and so destroyed last: the recording dialers hold a pointer to it.
  std::vector<std::string> dialed;
  std::shared_ptr<fakeip::Pool> fake;
  std::shared_ptr<splitdns::Set> split;
  std::shared_ptr<RecordingDialer> direct, tunnel, udp, office;
  // Created by initializers, before the constructor body hands them to the dialer.
  std::shared_ptr<RecordingCounter> counter = std::make_shared<RecordingCounter>();
  std::shared_ptr<RecordingApps> apps = std::make_shared<RecordingApps>();
  Dialer dialer;
};

// An empty ip gives an invalid address, the form of a flow known by name only.
route::Meta TCP(std::string domain, std::string_view ip, std::uint16_t port = 443) {
  return {.Domain = std::move(domain), .IP = ip.empty() ? base::IPAddr() : IP(ip), .Port = port};
}
// The same flow as TCP would build, with the UDP flag set.
route::Meta UDP(std::string domain, std::string_view ip, std::uint16_t port = 443) {
  auto meta = TCP(std::move(domain), ip, port);
  meta.UDP = true;
  return meta;
}

// A TLS ClientHello carrying the server name "sni.test".
std::string ClientHello(std::string_view name) {
  // Built from the inside out, since each layer starts with the length of what it holds. For the
  // 8-byte name "sni.test" the name list takes 11 bytes, the extensions 17, the body 60, the
  // handshake message 64 and the whole record 69.
  std::string ext;
  // Appends a 16-bit number high byte first, as TLS does: 443 becomes 0x01 0xbb. Larger values
  // lose their upper bits.
  const auto u16 = [](std::string& s, std::size_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
  };
  // One list entry: a type byte of zero for a host name, then the length and the name. The list
  // gets its own length in front when it goes into the extension.
  std::string list;
  list += '\0';
  u16(list, name.size());
  list += name;
  std::string sni;
  u16(sni, list.size());
  sni += list;
  // Extension type 0 is server_name, followed by the length of its content.
  u16(ext, 0);
  u16(ext, sni.size());
  ext += sni;
  std::string body;
  // The body's fixed part: version, 32 random bytes, an empty session id, a cipher list of two
  // bytes and one compression method. A parser has to step over all of it to reach the extensions.
  u16(body, 0x0303);
  body += std::string(32, '\x01');
  body += '\0';
  u16(body, 2);
  u16(body, 0x1301);
  body += '\x01';
  body += '\0';
  u16(body, ext.size());
  body += ext;
  std::string hs;
  hs += '\x01';
  // The handshake length has three bytes. The top one is fixed at zero, so the body must stay
  // below 65536 bytes.
  hs += '\0';
  u16(hs, body.size());
  hs += body;
  // The literal holds no zero byte, which is why it can start a string directly; zero bytes
  // elsewhere are appended as single characters.
  std::string record = "\x16\x03\x01";
  u16(record, hs.size());
  return record + hs;
}

// One flow with the setup it runs against and everything it should leave behind. The three lists
// are compared in full and in order.
struct Case {
  const char* name;
  Options options;
  route::Meta meta;
  // Bytes the client is said to have sent already; they matter only when neither the flow nor the
  // pool gives a name.
  std::string initial;
  // True when the dial must fail with ErrBlocked; any other error fails the test.
  bool refused;
  std::vector<std::string> dialed;
  std::vector<std::string> counted;
  std::vector<std::string> recorded;
};

TEST(DialerTest, DecidesEveryBranch) {
  // The tunnel is down and the kill switch is on, so only flows that avoid the main tunnel may
  // pass.
  const Options ks_down{.killswitch = true, .healthy = false};
  const Case cases[] = {
      {"domain rule proxy by name", {}, TCP("www.proxied.test", "198.18.0.9"), "", false,
       {"tunnel tcp www.proxied.test:443"}, {"Proxy", "R user_proxy proxied.test"},
       {"tunnel user_proxy proxied.test www.proxied.test"}},
      {"domain rule direct resolves", {}, TCP("direct.test", ""), "", false,
       {"direct tcp 203.0.113.50:443"}, {"Direct", "R user_direct direct.test"},
       {"direct user_direct direct.test direct.test"}},
      {"egress block beats domain rule", {}, TCP("www.proxied.test", "10.9.1.1", 22), "", false,
       {"office tcp www.proxied.test:22"}, {"R user_egress office", "Proxy"},
       {"tunnel user_egress office www.proxied.test"}},
      {"unwired egress refused", {}, TCP("", "10.8.1.1"), "", true, {},
       {"R user_egress lab", "Blocked", "F user_egress lab egress_unwired"},
       {"blocked user_egress lab 10.8.1.1"}},
      {"split dns address direct", {}, TCP("", "100.64.0.53", 53), "", false,
       {"direct tcp 100.64.0.53:53"}, {"Direct", "R split_dns "}, {"direct split_dns  100.64.0.53"}},
      {"sniffed name without rule uses address rules", {}, TCP("", "203.0.113.7"),
       ClientHello("sni.test"), false, {"direct tcp 203.0.113.7:443"}, {"Direct", "R china_cidr "},
       {"direct china_cidr  sni.test"}},
      {"sniffed name with rule keeps real address", {}, TCP("", "203.0.113.7"),
       ClientHello("a.proxied.test"), false, {"tunnel tcp 203.0.113.7:443"},
       {"Proxy", "R user_proxy proxied.test"}, {"tunnel user_proxy proxied.test a.proxied.test"}},
      {"ipv6 target bracketed", {}, TCP("", "2001:db8::1"), "", false,
       {"tunnel tcp [2001:db8::1]:443"}, {"Proxy", "R default "}, {"tunnel default  2001:db8::1"}},
      {"ipv4 proxy ip rule", {}, TCP("", "192.0.2.1"), "", false, {"tunnel tcp 192.0.2.1:443"},
       {"Proxy", "R user_proxy_ip "}, {"tunnel user_proxy_ip  192.0.2.1"}},
      {"kill switch refuses proxy", ks_down, TCP("www.proxied.test", ""), "", true, {},
       {"Blocked"}, {"blocked user_proxy proxied.test www.proxied.test"}},
      {"kill switch leaves direct", ks_down, TCP("", "198.51.100.4"), "", false,
       {"direct tcp 198.51.100.4:443"}, {"Direct", "R user_direct_ip "},
       {"direct user_direct_ip  198.51.100.4"}},
      {"kill switch off dials unhealthy tunnel", {.healthy = false}, TCP("x.test", ""), "", false,
       {"tunnel tcp x.test:443"}, {"Proxy", "R default "}, {"tunnel default  x.test"}},
      {"server address direct despite rules", ks_down, TCP("www.proxied.test", "10.0.0.1"), "",
       false, {"direct tcp 10.0.0.1:443"}, {"Direct", "R server "},
       {"direct server  www.proxied.test"}},
      {"mapped server address", ks_down, UDP("", "::ffff:10.0.0.1", 8443), "", false,
       {"direct udp [::ffff:10.0.0.1]:8443"}, {"Direct", "R server "}, {"direct server  ::ffff:10.0.0.1"}},
      {"no router refuses", {.router = false}, TCP("x.test", ""), "", true, {}, {"Blocked"},
       {"blocked default  x.test"}},
      {"udp direct ip rule even in block mode", {.udp_mode = "block"}, UDP("", "198.51.100.9"), "",
       false, {"direct udp 198.51.100.9:443"}, {"Direct", "R user_direct_ip "},
       {"direct user_direct_ip  198.51.100.9"}},
      {"udp china cidr follows block mode", {.udp_mode = "block"}, UDP("", "203.0.113.9"), "",
       true, {}, {"R udp_would_flip_cidr ", "Blocked", "UDPBlocked"},
       {"blocked udp_block  203.0.113.9"}},
      {"udp china domain follows proxy mode", {}, UDP("www.cn.test", ""), "", false,
       {"tunnel udp www.cn.test:443"},
       {"R udp_would_flip_domain ", "Proxy", "R udp_proxy_fallback "},
       {"tunnel udp_proxy_fallback  www.cn.test"}},
      {"udp proxy mode prefers healthy udp transport", {.killswitch = true, .healthy = false,
       .udp_transport = true}, UDP("", "192.0.2.200"), "", false, {"udp udp 192.0.2.200:443"},
       {"Proxy", "R user_proxy_ip "}, {"tunnel user_proxy_ip  192.0.2.200"}},
      {"udp proxy mode own transport", {.udp_transport = true}, UDP("", "8.8.8.8", 53), "", false,
       {"udp udp 8.8.8.8:53"}, {"R udp_no_change ", "Proxy", "R udp_proxy "},
       {"tunnel udp_proxy  8.8.8.8"}},
      {"udp proxy mode kill switch", ks_down, UDP("", "8.8.8.8", 53), "", true, {},
       {"R udp_no_change ", "Blocked", "UDPBlocked"}, {"blocked udp_proxy_fallback  8.8.8.8"}},
      {"udp direct-realtime", {.udp_mode = "direct-realtime"}, UDP("q.test", ""), "", false,
       {"direct udp 203.0.113.50:443"}, {"R udp_no_change ", "Direct", "R udp_direct_realtime "},
       {"direct udp_direct_realtime  q.test"}},
      {"udp direct-realtime kill switch",
       {.killswitch = true, .healthy = false, .udp_mode = "direct-realtime"}, UDP("", "8.8.4.4"),
       "", true, {}, {"R udp_no_change ", "Blocked", "UDPBlocked"},
       {"blocked udp_direct_realtime  8.8.4.4"}},
      {"udp fake pool address undecidable", {.udp_mode = "bogus"}, UDP("", "198.18.7.7"), "", true,
       {}, {"R udp_undecidable ", "Blocked", "UDPBlocked"}, {"blocked udp_block  198.18.7.7"}},
      {"udp via egress", {.udp_mode = "block"}, UDP("", "10.9.0.5", 5000), "", false,
       {"office udp 10.9.0.5:5000"}, {"R user_egress office", "Proxy"},
       {"tunnel user_egress office 10.9.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, because logs, counters and record ids build up over a rig's life.
    Rig rig(c.options);
    // conn stays open until the end of the pass, so a successful flow has no closed record when
    // the last check runs.
    auto conn = rig.Dial(c.meta, c.initial);
    if (c.refused) {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(base::Is(conn.error(), ErrBlocked));
      EXPECT_EQ(conn.error().message(), "blocked by killswitch");
    } else {
      ASSERT_TRUE(conn) << conn.error().message();
    }
    // An empty expected list is a check as well: a refused flow must not have reached any dialer.
    EXPECT_THAT(rig.dialed, ElementsAreArray(c.dialed));
    EXPECT_THAT(rig.counter->calls, ElementsAreArray(c.counted));
    EXPECT_THAT(rig.apps->records, ElementsAreArray(c.recorded));
    // A refused flow is closed at once.
    EXPECT_EQ(rig.apps->closed.size(), c.refused ? 1u : 0u);
  }
}

TEST(DialerTest, FakeAddressGoesByNameToTunnelAndByResolvedAddressDirect) {
  Rig rig;
  const base::IPAddr proxied = rig.fake->Alloc("www.proxied.test");
  const base::IPAddr direct = rig.fake->Alloc("direct.test");
  ASSERT_TRUE(rig.Dial(TCP("", proxied.String(), 8443)));
  ASSERT_TRUE(rig.Dial(TCP("", direct.String(), 80)));
  EXPECT_THAT(rig.dialed, ElementsAre("tunnel tcp www.proxied.test:8443",
                                      "direct tcp 203.0.113.50:80"));
}

// The engine dials a flow before the application writes only when the dial sniffs nothing:
// a flow to an address the pool does not hold may carry its name in its first bytes.
TEST(DialerTest, KnowsTheNameOfAFlowOnlyFromAGivenDomainOrAHeldFakeAddress) {
  Rig rig;
  const base::IPAddr held = rig.fake->Alloc("www.proxied.test");
  // Makes sure the address is inside the pool's range, so the "not handed out" case fails for lack
  // of a name and not for being outside.
  ASSERT_TRUE(rig.fake->Contains(IP("198.18.0.200")));
  struct NameCase {
    const char* name;
    route::Meta meta;
    bool known;
  };
  const NameCase cases[] = {
      {"a fake address the pool holds", TCP("", held.String()), true},
      {"a fake address not handed out", TCP("", "198.18.0.200"), false},
      {"a real address", TCP("", "203.0.113.7"), false},
      {"a domain given", TCP("www.proxied.test", ""), true},
      {"datagrams to a held fake address", UDP("", held.String()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.dialer.KnowsNameOf(c.meta), c.known);
  }
}

TEST(DialerTest, FailuresAreCountedByKindAndReturnedUnchanged) {
  struct FailCase {
    const char* name;
    route::Meta meta;
    // Errors set on the fake dialers; where both are empty the failure has to come from the
    // resolver.
    std::optional<base::Error> direct_fails, tunnel_fails;
    std::string error;
    std::vector<std::string> counted;
  };
  // The two errors are recognised in different ways: the first wraps a system error number, the
  // second has the deadline error as its cause. The expected kinds "refused" and "timeout" check
  // that neither is lost on the way.
  const base::Error refused = base::Errorf("dial tcp: {}", base::ErrnoError(ECONNREFUSED));
  const base::Error timeout = base::Error("i/o timeout").WithCause(base::ErrDeadlineExceeded);
  const FailCase cases[] = {
      {"direct refused", TCP("", "198.51.100.1"), refused, std::nullopt, refused.message(),
       {"Direct", "R user_direct_ip ", "DirectFailed", "F user_direct_ip  refused"}},
      {"direct resolve nxdomain", TCP("nx.test", ""), std::nullopt, std::nullopt,
       "lookup nx.test: no such host",
       {"Direct", "R user_direct nx.test", "DirectFailed", "F user_direct nx.test dns_nxdomain"}},
      {"tunnel timeout", TCP("www.proxied.test", ""), std::nullopt, timeout, "i/o timeout",
       {"Proxy", "R user_proxy proxied.test", "ProxyFailed", "F user_proxy proxied.test timeout"}},
      {"server refused", TCP("", "10.0.0.1"), refused, std::nullopt, refused.message(),
       {"Direct", "R server ", "DirectFailed", "F server  refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.direct->fail = c.direct_fails;
    rig.tunnel->fail = c.tunnel_fails;
    auto conn = rig.Dial(c.meta);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    // The lookup of nx.test fails before any dialer is called, yet it is counted as a failed
    // direct attempt like the others.
    EXPECT_EQ(rig.dialed.size(), c.meta.Domain == "nx.test" ? 0u : 1u);
    EXPECT_THAT(rig.counter->calls, ElementsAreArray(c.counted));
    // Each flow was recorded once, as id 1, and its failure closed that record without a
    // connection ever existing.
    EXPECT_THAT(rig.apps->closed, ElementsAre(1u));
  }
}

// Closes one connection from four threads at once. Every call reaches the inner connection, but
// the recorder must hear of the end a single time, or its count of open flows would drift.
TEST(DialerTest, RecordedConnectionReportsClosedOnce) {
  Rig rig;
  std::atomic<int> closes{0};
  rig.tunnel->closes = &closes;
  auto conn = rig.Dial(TCP("x.test", ""));
  ASSERT_TRUE(conn);
  EXPECT_THAT(rig.apps->closed, IsEmpty());
  std::vector<base::Thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { (void)(*conn)->Close(); });
  // Destroys the threads before the counts are read; the checks below rely on all four closes
  // having finished by then.
  closers.clear();
  EXPECT_EQ(closes.load(), 4);
  EXPECT_THAT(rig.apps->closed, ElementsAre(1u));
}

// When a loop takes over the descriptor, the wrapper stays responsible for the record. Releasing
// the descriptor must not end it, bytes the loop moves itself are still passed inward (5 + 7 =
// 12), and only Close reports the end.
TEST(DialerTest, RecordedConnectionAdoptedByALoopKeepsItsRecord) {
  Rig rig;
  std::atomic<int> closes{0};
  std::atomic<std::size_t> noted{0};
  rig.tunnel->closes = &closes;
  rig.tunnel->noted = &noted;
  auto conn = rig.Dial(TCP("x.test", ""));
  ASSERT_TRUE(conn);
  // The first call hands out the inner connection's number and the second gets -1, so the wrapper
  // passes the result through unchanged.
  EXPECT_EQ((*conn)->ReleaseFd(), kNullConnFd);
  EXPECT_EQ((*conn)->ReleaseFd(), -1);
  (*conn)->NoteRead(5);
  (*conn)->NoteWritten(7);
  EXPECT_EQ(noted.load(), 12u);
  EXPECT_THAT(rig.apps->closed, IsEmpty());
  (void)(*conn)->Close();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_THAT(rig.apps->closed, ElementsAre(1u));
}

// On a loop only flows that need nothing blocking are started, and a flow handed back
// (nullopt) has counted and recorded nothing; a setup that fails later counts as the
// dial's failure.
TEST(DialerTest, StartsOnALoopOnlyWhatNeverBlocks) {
  struct LoopCase {
    const char* name;
    route::Meta meta;
    bool tunnel_starts;
    // False means nullopt: the caller has to dial again in the blocking way.
    bool started;
    std::vector<std::string> dialed;
    std::vector<std::string> counted;
  };
  const LoopCase cases[] = {
      {"proxied by name", TCP("www.proxied.test", ""), true, true,
       {"tunnel tcp www.proxied.test:443 started"}, {"Proxy", "R user_proxy proxied.test"}},
      {"a tunnel that cannot start on a loop", TCP("www.proxied.test", ""), false, false, {}, {}},
      {"direct by name needs a lookup", TCP("direct.test", ""), true, false, {}, {}},
      {"direct by address through a blocking dialer", TCP("", "198.51.100.1"), true, false, {},
       {}},
      {"datagrams", UDP("www.proxied.test", ""), true, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tunnel->starts_on_loop = c.tunnel_starts;
    // Set for every case, but StartDial does not return it. It comes out of the pending setup, so
    // a started flow first looks successful.
    rig.tunnel->fail = base::Errorf("dial tcp: {}", base::ErrnoError(ECONNREFUSED));
    auto started = rig.dialer.StartDialWithInitial(c.meta, {});
    ASSERT_EQ(started.has_value(), c.started);
    EXPECT_THAT(rig.dialed, ElementsAreArray(c.dialed));
    EXPECT_THAT(rig.counter->calls, ElementsAreArray(c.counted));
    // A flow handed back must leave no record, since the blocking dial that follows will make its
    // own.
    if (!c.started) {
      EXPECT_THAT(rig.apps->records, IsEmpty());
      continue;
    }
    // Two layers are checked: the optional said the flow was started, and this says that starting
    // it gave no error.
    ASSERT_TRUE(*started);
    // Reached through the wrapper that tracks the record, so this also shows that the wrapper
    // forwards Setup.
    hostnet::PendingSetup* setup = (**started)->Setup();
    ASSERT_NE(setup, nullptr);
    // Advancing runs the one step that fails, which fires the callback registered by
    // Dialer::Connect.
    EXPECT_FALSE(setup->Advance());
    // The expected list is fixed because a single row of the table gets this far. The first two
    // entries were there before; the failure adds the last two under the same source and rule.
    EXPECT_THAT(rig.counter->calls,
                ElementsAre("Proxy", "R user_proxy proxied.test", "ProxyFailed",
                            "F user_proxy proxied.test refused"));
    // The late failure counts as a failure but does not end the record; closing the connection
    // does.
    started->value()->Close();
    EXPECT_THAT(rig.apps->closed, ElementsAre(1u));
  }
}

// Sends three flows and looks for the warning from both ends of the log. If the first and the last
// match are at the same place, it was written once.
TEST(DialerTest, DirectRealtimeWarnsOncePerDialer) {
  base::LogCapture capture;
  Rig rig({.udp_mode = "direct-realtime"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.Dial(UDP("", "8.8.8.8", 53)));
  const std::string warning =
      "⚠ direct-realtime: 所有 UDP(含境外 QUIC/HTTP3)以真实 IP 直连,牺牲匿名换低延迟";
  ASSERT_NE(capture.Text().find(warning), std::string::npos) << capture.Text();
  EXPECT_EQ(capture.Text().find(warning), capture.Text().rfind("⚠ direct-realtime"));
}

// Checks both states of the global debug switch, and that the log lines keep their quoting and
// wording.
TEST(DialerTest, DebugLinesOnlyWhenEnabled) {
  Rig rig;
  {
    // Limited to this block, so the lines written after debug logging is turned on go to the
    // second capture alone.
    base::LogCapture capture;
    base::SetDebugLogging(false);
    ASSERT_TRUE(rig.Dial(TCP("x.test", "")));
    EXPECT_EQ(capture.Text(), "");
  }
  base::LogCapture capture;
  base::SetDebugLogging(true);
  ASSERT_TRUE(rig.Dial(TCP("x.test", "")));
  EXPECT_FALSE(rig.Dial(TCP("", "10.8.0.1")));
  // The switch is global, so it is turned off again before the checks.
  base::SetDebugLogging(false);
  EXPECT_THAT(capture.Text(),
              HasSubstr("dial proxy: domain=\"x.test\" ip=invalid IP target=x.test:443 udp=false"));
  EXPECT_THAT(capture.Text(), HasSubstr("dial via blocked: egress=\"lab\" 未接线"));
}

// Two threads each replace their own half of the pair 200 times. A setter that wrote back a stale
// copy of the other half could leave an old transport in place, and the flows at the end would
// then show "tunnel" or "udp".
TEST(DialerTest, TransportHalvesSurviveConcurrentSwaps) {
  Rig rig({.udp_transport = true});
  // The new transports reuse the "direct" and "office" fakes only for their distinct names in the
  // log.
  auto main = std::make_shared<Transport>(Transport{rig.direct, [] { return true; }});
  auto udp = std::make_shared<Transport>(Transport{rig.office, [] { return true; }});
  base::Thread a([&] { for (int i = 0; i < 200; ++i) rig.dialer.SetTransport(main); });
  base::Thread b([&] { for (int i = 0; i < 200; ++i) rig.dialer.SetUDPTransport(udp); });
  a.Join();
  b.Join();
  const Outcome out = rig.dialer.Explain(UDP("", "8.8.8.8"));
  EXPECT_EQ(out.Source, "udp_proxy");
  ASSERT_TRUE(rig.Dial(TCP("x.test", "")));
  ASSERT_TRUE(rig.Dial(UDP("", "8.8.8.8")));
  // "direct" here is the name of the fake behind the new main transport; the decision for x.test
  // was still the tunnel.
  EXPECT_THAT(rig.dialed, ElementsAre("direct tcp x.test:443", "office udp 8.8.8.8:443"));
}

TEST(DialerTest, EgressMapIsCopied) {
  Rig rig;
  EgressMap mine{{"lab", rig.office}};
  rig.dialer.SetEgresses(mine);
  mine.clear();
  ASSERT_TRUE(rig.Dial(TCP("", "10.8.0.1")));
  EXPECT_THAT(rig.dialed, ElementsAre("office tcp 10.8.0.1:443"));
}

// An explanation names an address rule by its prefix; the counters stay as the rules were
// written (the dial path is not touched).
TEST(ExplainTest, AnAddressRuleIsNamedByItsPrefix) {
  Rig rig;
  const Outcome proxied = rig.dialer.Explain(TCP("", "192.0.2.3"));
  EXPECT_EQ(proxied.AddressRule, "192.0.2.0/24");
  EXPECT_EQ(proxied.Reason.Rule, "") << "the counters' key stays the rule set's";
  EXPECT_EQ(rig.dialer.Explain(UDP("", "198.51.100.9")).AddressRule, "198.51.100.0/24");
  EXPECT_EQ(rig.dialer.Explain(TCP("", "8.8.8.8")).AddressRule, "");
}

// Explains flows of every path and then checks that nothing was dialled, counted, recorded or
// logged.
TEST(ExplainTest, AnswersWithoutSideEffects) {
  struct ExplainCase {
    const char* name;
    Options options;
    std::string fake_domain;  // allocated in the pool and used as the flow's address
    route::Meta meta;
    std::string source;
    route::Decision decision;
    Effective effective;
    std::string blocked_by;
    std::string egress;
  };
  const Options ks_down{.killswitch = true, .healthy = false};
  const ExplainCase cases[] = {
      {"fake address user proxy", {}, "www.proxied.test", TCP("", ""), "user_proxy",
       route::Decision::Proxy, Effective::EffectiveTunnel, "", ""},
      {"fake address kill switch", ks_down, "www.proxied.test", TCP("", ""), "user_proxy",
       route::Decision::Proxy, Effective::EffectiveBlocked, "killswitch", ""},
      {"udp block mode keeps rules' decision", {.udp_mode = "block"}, "www.cn.test", UDP("", ""),
       "udp_block", route::Decision::Direct, Effective::EffectiveBlocked, "udp_mode_block", ""},
      {"udp proxy fallback", {}, "", UDP("", "8.8.8.8"), "udp_proxy_fallback",
       route::Decision::Proxy, Effective::EffectiveTunnel, "", ""},
      {"udp direct-realtime kill switch",
       {.killswitch = true, .healthy = false, .udp_mode = "direct-realtime"}, "",
       UDP("", "8.8.8.8"), "udp_direct_realtime", route::Decision::Proxy,
       Effective::EffectiveBlocked, "killswitch", ""},
      {"udp explicit proxy rule", {.udp_mode = "block"}, "", UDP("", "192.0.2.3"),
       "user_proxy_ip", route::Decision::Proxy, Effective::EffectiveTunnel, "", ""},
      {"unwired egress explained as via", {}, "", TCP("", "10.8.3.3"), "user_egress",
       route::Decision::Via, Effective::EffectiveVia, "", "lab"},
      {"split dns", {}, "", TCP("", "100.64.0.53"), "split_dns", route::Decision::Direct,
       Effective::EffectiveDirect, "", ""},
      {"server before any router", {.router = false}, "", TCP("", "10.0.0.1"), "server",
       route::Decision::Direct, Effective::EffectiveDirect, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.options);
    route::Meta meta = c.meta;
    // Gives the flow a fake address only, so Explain has to recover the name from the pool by
    // itself.
    if (!c.fake_domain.empty()) meta.IP = rig.fake->Alloc(c.fake_domain);
    base::LogCapture capture;
    // Debug logging is on while Explain runs, so an empty capture proves that it writes nothing
    // and not merely that logging was off.
    base::SetDebugLogging(true);
    const Outcome out = rig.dialer.Explain(meta);
    base::SetDebugLogging(false);
    EXPECT_EQ(out.Source, c.source);
    EXPECT_EQ(out.Decision, c.decision);
    EXPECT_EQ(out.Effective, c.effective);
    EXPECT_EQ(out.BlockedBy, c.blocked_by);
    EXPECT_EQ(out.Egress, c.egress);
    EXPECT_EQ(out.FakeIPResolved, !c.fake_domain.empty());
    if (!c.fake_domain.empty()) {
      EXPECT_EQ(out.Domain, c.fake_domain);
    }
    // Health is reported whether or not the kill switch is on and whichever way the flow goes.
    EXPECT_EQ(out.TunnelHealth,
              c.options.healthy ? TunnelHealth::TunnelHealthy : TunnelHealth::TunnelUnhealthy);
    // No case asks for a UDP transport, so its health is always unknown here.
    EXPECT_EQ(out.UDPTransportHealth, TunnelHealth::TunnelHealthUnknown);
    EXPECT_THAT(rig.dialed, IsEmpty());
    EXPECT_THAT(rig.counter->calls, IsEmpty());
    EXPECT_THAT(rig.apps->records, IsEmpty());
    EXPECT_EQ(capture.Text(), "");
  }
}

// Without a router the explanation says so and leaves the effect unknown, whereas a real dial of
// the same flow is refused.
TEST(ExplainTest, NoRouterLeavesDecisionUnknown) {
  Rig rig({.router = false});
  const Outcome out = rig.dialer.Explain(TCP("x.test", ""));
  EXPECT_TRUE(out.RouterMissing);
  EXPECT_EQ(out.Effective, Effective::EffectiveUnknown);
  EXPECT_EQ(out.Source, "");
  EXPECT_EQ(String(out.Effective), "unknown");
  EXPECT_EQ(String(Effective::EffectiveVia), "via");
  // A value outside the enumeration must still give a text.
  EXPECT_EQ(String(static_cast<Effective>(9)), "unknown");
  EXPECT_EQ(String(TunnelHealth::TunnelUnhealthy), "unhealthy");
}

}  // namespace
}  // namespace trelm::dialer
