// Attribution of live sockets to applications, end to end: processes started here (one
// inside an ".app" bundle with LSUIElement, one plain executable, one run as an unprivileged
// user) hold TCP and UDP connections to a namespace of the test's own; the live socket lists
// and the socket audit name each of them. Then an application's download through the packet
// engine and the per-flow dialer is attributed by the recorder through the port-owner source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "appattr/audit.h"
#include "base/cpu_time.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/strings.h"
#include "dialer/dialer.h"
#include "e2e/routed_utun.h"
#include "fakeip/pool.h"
#include "guardian/apps/apps_routes.h"
#include "hostnet/bound_dialer.h"
#include "route/domain_set.h"
#include "route/router.h"
#include "sockaudit/sockaudit.h"
#include "supervisor/attribution/app_source.h"
#include "supervisor/attribution/app_traffic.h"
#include "support/netns.h"
#include "tun/device_endpoint.h"
#include "supervisor/dataplane/engine_dial.h"
#include "trelm_test_paths.h"
#include "tun/engine.h"
#include "e2e/wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::WaitUntil;
namespace fs = std::filesystem;
using testsupport::NetNamespace;

constexpr std::uint16_t kPort = 8088;

// Opens an IPv4 socket on address and port, and makes it listen if it is a stream socket. It
// belongs to the namespace of the calling thread. The caller owns the descriptor; -1 means that
// binding or listening failed and nothing is left open.
int Bound(int type, const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Answers every HTTP request on a listening socket with `body`, one connection at a time. The
// body's last byte waits for Release(), so the connection stays open as long as a test needs.
class BodyServer {
 public:
  BodyServer(int fd, std::string body) : fd_(fd), body_(std::move(body)), worker_([this] { Loop(); }) {}
  // The worker is joined before the descriptor is closed, so Loop cannot poll a closed or reused
  // number. An idle worker sees stop_ within the 50 ms of its poll; one blocked in a socket call
  // gets out at that call's 20-second limit.
  ~BodyServer() {
    stop_ = true;
    worker_.join();
    ::close(fd_);
  }

  void Release() { released_ = true; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval limit{20, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string head;
      char chunk[2048];
      // Reads up to the blank line that ends the request's head and ignores what was asked for. A
      // client that closes or stalls ends the loop too.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        head.append(chunk, got);
      }
      // Content-Length names the whole body although its last byte is held back. For a body of
      // 3,145,728 bytes the client has 3,145,727 and keeps the connection open for one more.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      if (Send(conn, std::string_view(reply).substr(0, reply.size() - 1))) {
        while (!released_ && !stop_) std::this_thread::sleep_for(10ms);
        // When the wait ended through stop_, Send returns at once and the last byte is not sent.
        Send(conn, std::string_view(reply).substr(reply.size() - 1));
      }
      ::close(conn);
    }
  }

  bool Send(int conn, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      if (stop_) return false;
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into an error return; the signal would end the whole test process.
      const ssize_t n = ::send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }
  int fd_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  // Declared last because members are initialised in order: the thread starts only once the flags
  // and the body it reads exist.
  std::thread worker_;
};

// Sets up a "far" namespace with two addresses, joined to the host by a veth pair, and keeps the
// processes that a test starts. Tests install an executable, start it with Hold, and then look for
// its connections in the reports. It needs root.
class AppAttributionTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip raised inside a helper leaves only that helper, so SetUp has to return by itself.
    if (IsSkipped()) return;
    // Readable by the unprivileged user too.
    fs::permissions(dir_.path(), fs::perms(0755));
    auto far = NetNamespace::Create();
    ASSERT_TRUE(far) << far.error().message();
    far_ = std::move(*far);
    static int made = 0;
    ++made;
    const std::string subnet = "10.232." + std::to_string((::getpid() + made) % 250 + 1) + ".";
    remote_a_ = subnet + "2";
    remote_b_ = subnet + "3";
    // At most 3 + 6 + 1 + 2 = 12 characters, within the 15 that Linux allows for an interface
    // name.
    veth_ = "aat" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(made % 100);
    ASSERT_TRUE(far_->AddVeth({.name = "far0", .address = remote_a_ + "/24"},
                              {.name = veth_, .address = subnet + "1/24"}, nullptr));
    ASSERT_TRUE(far_->Exec({"ip", "addr", "add", remote_b_ + "/24", "dev", "far0"}));
    // A socket stays in the namespace where it was created, so these remain reachable at the far
    // addresses after RunInside returns. Nobody accepts on the TCP ones: the kernel completes
    // handshakes from the listen backlog, which is enough for a connection to count as open.
    ASSERT_TRUE(far_->RunInside([&] {
      for (const std::string& address : {remote_a_, remote_b_}) {
        const int tcp = Bound(SOCK_STREAM, address, kPort);
        const int udp = Bound(SOCK_DGRAM, address, kPort);
        ASSERT_GE(tcp, 0);
        ASSERT_GE(udp, 0);
        far_fds_.push_back(tcp);
        far_fds_.push_back(udp);
      }
    }));
  }

  // Runs after a skipped or failed SetUp too, so it must cope with whatever part was set up.
  void TearDown() override {
    for (auto& process : processes_) {
      (void)process->Kill();
      process->Wait();
    }
    for (int fd : far_fds_) ::close(fd);
    // The name is still empty when SetUp stopped before choosing it. Deleting one end of a veth
    // pair removes the other as well.
    if (!veth_.empty()) (void)testsupport::HostExec({"ip", "link", "del", veth_});
  }

  // A copy of `program` at `path` inside the test's folder, with the folders on the way.
  std::string Install(const std::string& relative, const std::string& program) {
    const fs::path path = fs::path(dir_.path()) / relative;
    fs::create_directories(path.parent_path());
    // Opens each folder on the way up so that the unprivileged user can reach the file whatever
    // the umask is. The walk ends only at the test's folder, so relative must lead to a place
    // inside it.
    for (fs::path p = path.parent_path(); p != fs::path(dir_.path()); p = p.parent_path()) {
      fs::permissions(p, fs::perms(0755));
    }
    // A real copy gives the process an executable path of its own, which the tests compare with
    // the reported ExecPath.
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return path.string();
  }

  void WriteInfoPlist(const std::string& bundle, const std::string& body) {
    const std::string path = dir_.Join(bundle + "/Contents/Info.plist");
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(
        path, "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
                  "</dict>\n</plist>\n"));
    fs::permissions(path, fs::perms(0644));
  }

  // Starts the holder at `exec` (through `prefix`, such as setpriv) and waits for its
  // connections to be open.
  void Hold(const std::string& exec, std::vector<std::string> prefix,
            const std::vector<std::string>& conns) {
    // Numbered by the processes started so far, so the first holder of a test writes "ready0",
    // which the audit test reads back.
    const std::string ready = dir_.Join("ready" + std::to_string(processes_.size()));
    // With an empty prefix the holder itself becomes argv[0]. With setpriv in front, that program
    // is started and runs the holder under the other user.
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(exec);
    argv.push_back(ready);
    argv.insert(argv.end(), conns.begin(), conns.end());
    // The holder writes its ready file into this folder, and one running as another user could not
    // do so under 0755.
    fs::permissions(dir_.path(), fs::perms(0777));
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    spec.stdout_to = base::Output::Discard();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    // Stored before the wait, so TearDown also ends a process that does not get ready in time. A
    // failed assertion leaves only Hold, which is why tests check HasFatalFailure after calling
    // it.
    processes_.push_back(std::move(*started));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 10s)) << exec << " never got ready";
  }

  std::string Conn(std::string_view kind, const std::string& address) {
    return std::string(kind) + ":" + address + ":" + std::to_string(kPort);
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> far_;
  std::vector<int> far_fds_;
  std::string remote_a_, remote_b_, veth_;
  std::vector<std::unique_ptr<base::Process>> processes_;
};

// The result points into report, which must outlive it; null means that the application is not
// listed.
const appattr::SocketApp* Find(const appattr::SocketAuditReport& report, const std::string& app) {
  for (const auto& entry : report.Apps) {
    if (entry.App == app) return &entry;
  }
  return nullptr;
}

TEST_F(AppAttributionTest, AuditNamesLiveApplications) {
  // The audit covers the live machine, so the process id in the names keeps these applications
  // apart from others running there.
  const std::string tag = std::to_string(::getpid());
  const std::string agent = "Agent" + tag;
  const std::string user = "User" + tag;
  const std::string plain = "plain" + tag;
  WriteInfoPlist(agent + ".app", "<key>LSUIElement</key>\n<true/>\n");
  WriteInfoPlist(user + ".app", "<key>LSUIElement</key>\n<false/>\n");
  Hold(Install(agent + ".app/Contents/MacOS/agent", TRELM_CONN_HOLDER_PATH), {},
       {Conn("tcp", remote_a_), Conn("tcp", remote_b_), Conn("udp", remote_a_)});
  Hold(Install("bin/" + plain, TRELM_CONN_HOLDER_PATH), {}, {Conn("tcp", remote_a_)});
  // Runs under user and group 65534, so the audit has to name a process of a user other than its
  // own.
  Hold(Install(user + ".app/Contents/MacOS/user", TRELM_CONN_HOLDER_PATH),
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       {Conn("tcp", remote_b_), Conn("udp", remote_b_)});
  if (HasFatalFailure()) return;

  auto report = sockaudit::Collect();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->SeesOnlyItself);
  struct Want {
    std::string app;
    std::int64_t connections, remotes;
    bool background;
    std::vector<std::string> why;
  };
  // Connections count sockets and remotes count distinct addresses: the agent's TCP and UDP
  // sockets to remote_a_ share one, which makes 3 connections to 2 remotes. The user application
  // sits in a bundle with LSUIElement false, so neither reason for a background process applies to
  // it.
  const Want wants[] = {{agent, 3, 2, true, {"ui_element"}},
                        {plain, 1, 1, true, {"outside_app_bundle"}},
                        {user, 2, 1, false, {}}};
  for (const Want& want : wants) {
    SCOPED_TRACE(want.app);
    const appattr::SocketApp* got = Find(*report, want.app);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Connections, want.connections);
    EXPECT_EQ(got->Remotes, want.remotes);
    EXPECT_EQ(got->RemotesUnknown, 0);
    EXPECT_EQ(got->Background, want.background);
    EXPECT_EQ(got->BackgroundWhy, want.why);
    EXPECT_FALSE(got->BackgroundUnknown);
  }
  auto remotes = sockaudit::CollectRemotes();
  ASSERT_TRUE(remotes) << remotes.error().message();
  bool found = false;
  for (const auto& entry : *remotes) {
    if (entry.App != agent) continue;
    found = true;
    // The order is part of the check, and remote_a_ appears once although two sockets lead to it.
    EXPECT_EQ(entry.Remotes, (std::vector<base::IPAddr>{*base::ParseAddr(remote_a_),
                                                         *base::ParseAddr(remote_b_)}));
  }
  EXPECT_TRUE(found);

  // The port-owner source finds the same processes by their local ports.
  const std::string ports = *base::ReadFile(dir_.Join("ready0"));
  auto owners = supervisor::DarwinAppSource().OwnersByPort();
  ASSERT_TRUE(owners) << owners.error().message();
  // Each line of the ready file holds a protocol and a local port. The key carries both, because
  // TCP and UDP may use the same port number for different sockets.
  for (std::string_view line : base::Split(base::TrimSpace(ports), "\n")) {
    const auto fields = base::Fields(line);
    ASSERT_EQ(fields.size(), 2u);
    const appattr::PortKey key{static_cast<std::uint16_t>(std::stoi(std::string(fields[1]))),
                               fields[0] == "udp"};
    const auto owner = owners->find(key);
    ASSERT_NE(owner, owners->end()) << line;
    EXPECT_EQ(owner->second.Name, agent);
    EXPECT_EQ(owner->second.ExecPath, dir_.Join(agent + ".app/Contents/MacOS/agent"));
  }
}

// An application namespace routes the fake range into a utun device whose engine hands every
// flow to the per-flow dialer, recorded by the Core's recorder; the name is ruled direct, so
// the dialer reaches the far namespace itself.
TEST_F(AppAttributionTest, RecorderAttributesEngineBytesToTheApplication) {
  constexpr int kMtu = 1500;
  constexpr char kName[] = "files.test";
  const std::string body(3 << 20, 'z');
  // Takes the port after kPort, as the fixture already listens on kPort at this address. ASSERT
  // macros cannot be used in a lambda that returns a value, so the descriptor is checked outside.
  const int server_fd = [&] {
    int fd = -1;
    EXPECT_TRUE(far_->RunInside([&] { fd = Bound(SOCK_STREAM, remote_a_, kPort + 1); }));
    return fd;
  }();
  ASSERT_GE(server_fd, 0);
  BodyServer server(server_fd, body);

  auto app = NetNamespace::Create();
  ASSERT_TRUE(app) << app.error().message();
  auto utun = e2e::OpenRoutedUtun(**app, {.mtu = kMtu}, {.local = "10.77.0.1/32", .routed = {"198.18.0.0/15"}});
  ASSERT_TRUE(utun) << utun.error().message();

  // The pool covers the same range that is routed into the utun device, so a connection to an
  // address it hands out arrives at the engine.
  auto pool = std::make_shared<fakeip::Pool>(*base::ParsePrefix("198.18.0.0/15"));
  auto dialer = std::make_shared<dialer::Dialer>();
  dialer->Fake = pool;
  dialer->Direct = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  dialer->UDPMode = "block";
  auto router = std::make_shared<route::Router>();
  router->UserDirect = std::make_shared<route::DomainSet>(route::NewDomainSet({kName}));
  dialer->SetRouter(router);
  // Answers any name with the far address, so the dialer reaches the body server without a DNS
  // query.
  class FarResolver final : public dialer::Resolver {
   public:
    explicit FarResolver(base::IPAddr addr) : addr_(addr) {}
    base::Result<base::IPAddr> Resolve(const base::Context&, std::string_view) const override {
      return addr_;
    }
    base::IPAddr addr_;
  };
  dialer->Resolver = std::make_shared<FarResolver>(*base::ParseAddr(remote_a_));

  // The Core's recorder as the Core builds it, with the live port-owner source.
  auto traffic = supervisor::NewCoreAppTraffic();
  // Must come before the engine is made: the call takes the dialer and the recorder, and returns
  // an option that the engine accepts only at construction here.
  const tun::Option bytes_option = supervisor::WireAppAttribution(*dialer, traffic);
  tun::EventLoop loop;
  auto endpoint = tun::NewDeviceEndpoint(loop, tun::UtunDevice(std::move(*utun)), kMtu);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  auto engine = tun::Engine::New(**endpoint, supervisor::EngineDial(dialer), kMtu, {bytes_option});
  ASSERT_TRUE(engine) << engine.error().message();
  // The resolver task reads the socket tables of the namespace it was started in.
  ASSERT_TRUE((*app)->RunInside([&] { traffic->Subscribe(); }));

  const std::string tag = std::to_string(::getpid());
  const std::string fetcher = "Fetcher" + tag;
  const std::string exec = Install(fetcher + ".app/Contents/MacOS/fetcher", "/usr/bin/curl");
  // curl gets this address through --resolve, so it looks nothing up and connects into the fake
  // range. The recorder must still report the name, which is checked below in Dests.
  const std::string fake = pool->Alloc(kName).String();
  const std::string port = std::to_string(kPort + 1);
  base::Result<base::ProcessResult> fetched = base::Fail(base::Error("not run"));
  // The download cannot finish before Release(), which this thread calls later, so curl runs on a
  // thread of its own. That thread writes fetched, which may be read only after the join.
  std::thread fetch([&] {
    fetched = (*app)->Run(base::ProcessSpec{
        .path = exec,
        .args = {"-sS", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "30", "--resolve",
                 std::string(kName) + ":" + port + ":" + fake, "http://" + std::string(kName) + ":" + port + "/"}},
        40s);
  });
  supervisor::AppTrafficSnapshot snap;
  // Searches the latest snapshot. The pointer leads into snap and is stale once snap is assigned
  // again.
  const auto fetcher_row = [&]() -> const appattr::AppRow* {
    for (const auto& group : snap.Report.Groups) {
      for (const auto& r : group.Rows) {
        if (group.Path == "direct" && r.App == fetcher) return &r;
      }
    }
    return nullptr;
  };
  // A connection is attributed while it is open: the body's last byte waits until the
  // recorder names its owner, however slowly the machine reads its socket tables.
  const bool attributed = WaitUntil(
      [&] { return (*app)->RunInside([&] { snap = traffic->Snapshot(); }) && fetcher_row() != nullptr; }, 30s);
  // Release and join come before the assertion, because a failed ASSERT returns at once and
  // destroying a thread that is still joinable ends the program.
  server.Release();
  fetch.join();
  ASSERT_TRUE(attributed) << "no direct row for " << fetcher << " while its download was open in "
                          << *base::json::Encode(appattr::ToJson(snap.Report));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->exit_code, 0) << fetched->output << fetched->error_output;
  // curl prints the number of bytes it received, so equality shows that the byte held back arrived
  // too.
  EXPECT_EQ(base::TrimSpace(fetched->output), std::to_string(body.size()));

  // The earlier snapshot dates from before the last byte was released, so the totals are read anew
  // and the row is looked up again.
  ASSERT_TRUE((*app)->RunInside([&] { snap = traffic->Snapshot(); }));
  ASSERT_TRUE(snap.Subscribed);
  ASSERT_FALSE(snap.Error) << snap.Error->message();
  const appattr::AppRow* row = fetcher_row();
  ASSERT_NE(row, nullptr) << "no direct row for " << fetcher << " in "
                          << *base::json::Encode(appattr::ToJson(snap.Report));
  EXPECT_EQ(row->Conns, 1);
  EXPECT_EQ(row->ExecPath, exec);
  EXPECT_EQ(row->Dests, std::vector<std::string>{kName});
  // A lower bound, since the response carries a head besides its body.
  EXPECT_GE(row->BytesDown, static_cast<std::int64_t>(body.size()));
  EXPECT_GT(row->BytesUp, 0);
  (*engine)->Close();
  (*endpoint)->Close();
}

// What the Guardian's socket route costs with a busy machine: 2,000 open connections (connected
// UDP sockets, which need no handshake) of 20 processes, answered by the real route over the
// live socket lists.
TEST_F(AppAttributionTest, TheSocketRouteAnswersTwoThousandConnectionsQuickly) {
  for (int p = 0; p < 20; ++p) {
    // A holder's 100 sockets all lead to one address, remote_a_ for even numbers and remote_b_ for
    // odd ones, hence the single remote expected for each below.
    std::vector<std::string> conns(100, Conn("udp", p % 2 == 0 ? remote_a_ : remote_b_));
    Hold(Install(fmt::format("bin/holder{:02}", p), TRELM_CONN_HOLDER_PATH), {}, conns);
  }
  if (HasFatalFailure()) return;
  // Given the real collector, so the measured time includes reading the live socket lists as well
  // as building the reply.
  const guardian::AppsRouteHandler route = guardian::appSocketsHandlerWith(0, sockaudit::Collect, nullptr);
  base::http::Request request;
  request.path = "/v1/apps/sockets";
  request.peer = base::PeerCredentials{.uid = 0, .gid = 0, .pid = 1};
  // The route reads the socket lists on this thread: its processor time is its cost, whatever
  // else the machine runs meanwhile.
  base::http::Response reply;
  const auto took = base::CpuTimeOf([&] { reply = route(base::Context::Background(), request); });
  std::cout << "/v1/apps/sockets over 2000 connections of 20 processes: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms of processor time, "
            << reply.body.size() << " bytes\n";
  ASSERT_EQ(reply.status, 200) << reply.body;
  for (int p = 0; p < 20; ++p) {
    // Looks only for the start of each holder's object, so later fields and other applications on
    // the machine do not matter. The doubled brace is how fmt writes a single one; number 3 gives
    // "holder03".
    EXPECT_NE(reply.body.find(fmt::format(R"({{"app":"holder{:02}","connections":100,"remotes":1,)", p)),
              std::string::npos)
        << p << reply.body;
  }
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace trelm
