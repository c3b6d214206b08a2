/*
 * Calls the two apps handlers as plain functions with hand-built requests and checks the status
 * and body of the replies, often byte for byte. The fixture holds what the handlers read: a manual
 * clock, a seen-apps file in a temporary directory, a fixed fan-out summary, and the core and
 * audit results. Injected lambdas return those two results at call time, so a test can change them
 * after the handlers are built and the next request sees the change. Asking for the long window
 * may write the seen-apps file, so the order of requests within a test matters.
 */
#include "guardian/apps/apps_routes.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "coreapi/client.h"
#include "guardian/process/test_support.h"
#include "sockaudit/sockaudit.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

constexpr std::uint32_t kOwner = 501;
const base::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;

http::Request Make(std::string method, std::string target, std::uint32_t uid) {
  http::Request r;
  r.method = std::move(method);
  // Without a '?', find gives npos and substr(0, npos) keeps the whole target.
  // "/v1/apps?window=long" splits into path "/v1/apps" and query "window=long".
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.peer = base::PeerCredentials{.uid = uid, .gid = 20, .pid = 7};
  return r;
}

// Tracked starts true, so replies show a working summary unless a test changes value, which is
// public for that purpose.
class FixedSource final : public appFanoutSource {
 public:
  appattr::FanoutSummary summary() override { return value; }
  appattr::FanoutSummary value{.Tracked = true};
};

// curl stands in two groups and the last group has null rows, which covers repeated names and
// missing lists. The text is compact with its keys in alphabetical order, the way nlohmann::json
// dumps an object, because replies are expected to contain it unchanged.
const char* kReport =
    R"({"groups":[{"path":"tunnel","rows":[{"app":"Helper","conns":1},{"app":"curl","conns":2}]},)"
    R"({"path":"direct","rows":[{"app":"curl","conns":1}]},{"path":"blocked","rows":null}]})";

// Members initialise in declaration order: dir and clock must precede seen, and seen and fanout
// must precede the handlers built from them.
struct AppsRouteFixture : ::testing::Test {
  base::TempDir dir;
  base::ManualClock clock{kStart};
  std::shared_ptr<seenApps> seen = std::make_shared<seenApps>(dir.Join("seen-apps.json"), clock);
  std::shared_ptr<FixedSource> fanout = std::make_shared<FixedSource>();
  base::Result<coreapi::AppTrafficResponse> core = coreapi::AppTrafficResponse{
      .Subscribed = true, .Report = nlohmann::json::parse(kReport), .WindowSeconds = 600};
  std::vector<bool> asked_long;
  AppsRouteHandler apps = appsHandlerWith("/run/core.sock", kOwner, seen, fanout,
                                          [this](const std::string& socket, bool long_window) {
                                            EXPECT_EQ(socket, "/run/core.sock");
                                            // Records each fetch and the window it asked for, so
                                            // an empty list proves that the core was not
                                            // contacted.
                                            asked_long.push_back(long_window);
                                            return core;
                                          });
  base::Result<appattr::SocketAuditReport> audit = appattr::SocketAuditReport{};
  AppsRouteHandler sockets =
      appSocketsHandlerWith(kOwner, [this] { return audit; }, fanout);

  http::Response Get(const AppsRouteHandler& handler, std::string target, std::uint32_t uid = kOwner,
                     std::string method = "GET") {
    return handler(base::Context::Background(), Make(std::move(method), std::move(target), uid));
  }
};

TEST_F(AppsRouteFixture, FailureTable) {
  struct Case {
    std::string name;
    const AppsRouteHandler* handler;
    std::string method;
    std::string target;
    std::uint32_t uid;
    int status;
    std::string body;
  };
  // Everything but the owner is empty or null, so the 501 has to be decided before the fetch
  // function is needed; calling an empty std::function would throw.
  AppsRouteHandler no_socket = appsHandlerWith("", kOwner, nullptr, nullptr, nullptr);
  // The rows fix the order of the checks. A POST from uid 502 gets 403, not 405, and a POST
  // without a core socket gets 501, not 405. Uid 0 passes the peer check, as its 405 and 400 rows
  // show. The window value is case-sensitive: "LONG" is refused although "long" is accepted
  // elsewhere.
  const std::vector<Case> cases = {
      {"stranger, before the method", &apps, "POST", "/v1/apps", 502, 403,
       R"({"error":"apps require owner or root peer"})"},
      {"stranger on sockets", &sockets, "POST", "/v1/apps/sockets", 502, 403,
       R"({"error":"apps require owner or root peer"})"},
      {"no socket, before the method", &no_socket, "POST", "/v1/apps", kOwner, 501,
       R"({"error":"apps unavailable: no core socket"})"},
      {"POST", &apps, "POST", "/v1/apps", kOwner, 405, R"({"error":"method not allowed"})"},
      {"POST on sockets", &sockets, "POST", "/v1/apps/sockets", 0, 405, R"({"error":"method not allowed"})"},
      {"LONG", &apps, "GET", "/v1/apps?window=LONG", kOwner, 400, R"({"code":"apps_bad_window"})"},
      {"60", &apps, "GET", "/v1/apps?window=60", 0, 400, R"({"code":"apps_bad_window"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response reply = Get(*c.handler, c.target, c.uid, c.method);
    EXPECT_EQ(reply.status, c.status);
    // Each body ends in a newline, which the table leaves out.
    EXPECT_EQ(reply.body, c.body + "\n");
  }
  EXPECT_TRUE(asked_long.empty());
}

TEST_F(AppsRouteFixture, FetchAndAuditFailures) {
  testing::CapturedLog log;
  core = base::Fail(base::Error("dial unix /run/core.sock: connection refused"));
  http::Response reply = Get(apps, "/v1/apps");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"code\":\"apps_fetch_failed\"}\n");
  // This one error means the platform has no socket audit and maps to 501; the other audit error
  // below maps to 503.
  audit = base::Fail(sockaudit::ErrUnsupported);
  reply = Get(sockets, "/v1/apps/sockets");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, "{\"code\":\"apps_sockets_unsupported\"}\n");
  audit = base::Fail(base::Error("read net.inet.tcp.pcblist_n: denied"));
  reply = Get(sockets, "/v1/apps/sockets");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"code\":\"apps_sockets_failed\"}\n");
  // The cause goes to the log alone, while the client gets just a code.
  EXPECT_NE(log.Text().find("guardian_apps_fetch_failed err=dial unix /run/core.sock: connection refused\n"),
            std::string::npos);
  EXPECT_NE(log.Text().find("guardian_apps_sockets_failed err=read net.inet.tcp.pcblist_n: denied\n"),
            std::string::npos);
}

TEST_F(AppsRouteFixture, OnlyTheLongWindowCarriesTheGuardiansMembers) {
  http::Response reply = Get(apps, "/v1/apps");
  EXPECT_EQ(reply.status, 200);
  // The default window carries no hourly_fanout, although the handler holds a fan-out source.
  EXPECT_EQ(reply.body, std::string(R"({"subscribed":true,"report":)") + kReport + R"(,"window_seconds":600})" "\n");
  // The first long window seeds the book: nothing new, but the book answered.
  fanout->value.Flags = {{"Helper", "domain", 3600, 120, "spike", 100, 10}};
  reply = Get(apps, "/v1/apps?window=long");
  // Seeding leaves new_apps out of the reply instead of sending an empty list.
  EXPECT_EQ(reply.body, std::string(R"({"subscribed":true,"report":)") + kReport +
                            R"(,"window_seconds":600,"seen_tracked":true,"hourly_fanout":{"tracked":true,"flags":[)"
                            R"({"app":"Helper","mode":"domain","hour_unix":3600,"count":120,"reason":"spike",)"
                            R"("threshold":100,"baseline":10}],"background_threshold":300,"baseline_min_hours":24}})"
                            "\n");
  clock.Advance(1min);
  // Fills the group whose rows were null. Helper and curl are already in the book and the empty
  // name is dropped, so Zoom, Mail and "" come back as the sorted list Mail, Zoom.
  core->Report["groups"][2]["rows"] = nlohmann::json::parse(R"([{"app":"Zoom"},{"app":"Mail"},{"app":""}])");
  reply = Get(apps, "/v1/apps?window=long");
  EXPECT_NE(reply.body.find(R"("new_apps":["Mail","Zoom"],"seen_tracked":true,"hourly_fanout":)"), std::string::npos)
      << reply.body;
  // One fetch per request: the plain one asks for the short window, the other two for the long
  // one.
  EXPECT_EQ(asked_long, (std::vector<bool>{false, true, true}));
}

TEST_F(AppsRouteFixture, AnUnsubscribedOrFailingCoreReplyGetsNoSeenAppsMembers) {
  // Either condition is enough by itself: no subscription without an error, or an error despite a
  // subscription.
  for (const auto& [subscribed, error] : {std::pair{false, ""}, std::pair{true, "recorder stopped"}}) {
    core->Subscribed = subscribed;
    core->Error = error;
    const http::Response reply = Get(apps, "/v1/apps?window=long");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("seen_tracked"), std::string::npos);
    EXPECT_NE(reply.body.find("\"hourly_fanout\":{\"tracked\":true,\"flags\":[]"), std::string::npos);
  }
  // Neither reply was saved as the book's seed.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("seen-apps.json")));
}

TEST_F(AppsRouteFixture, AFailingBookNeverFailsTheRequest) {
  const std::string folder = dir.Join("seen-apps.json");
  // A directory in the file's place makes the book fail even when the test runs as root, whom
  // permission bits would not stop.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testing::CapturedLog log;
  const http::Response reply = Get(apps, "/v1/apps?window=long");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("seen_tracked"), std::string::npos);
  // The fan-out part does not depend on the book and still arrives.
  EXPECT_NE(reply.body.find("hourly_fanout"), std::string::npos);
  EXPECT_NE(log.Text().find("guardian_seen_apps_failed err="), std::string::npos);
}

TEST_F(AppsRouteFixture, SocketsReplyIsTheAuditWithTheFanoutSummary) {
  audit = appattr::SocketAuditReport{
      .Apps = {{.App = "curl", .Connections = 2, .Remotes = 1, .Background = true, .BackgroundWhy = {"outside_app_bundle"}}},
      .Unnamed = 3};
  // Uid 0 shows that root may read the sockets as well as the owner.
  http::Response reply = Get(sockets, "/v1/apps/sockets", 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"apps":[{"app":"curl","connections":2,"remotes":1,"background":true,"background_why":["outside_app_bundle"]}],)"
            R"("unnamed":3,"fanout_threshold":50,"hourly_fanout":{"tracked":true,"flags":[],"background_threshold":300,)"
            R"("baseline_min_hours":24}})"
            "\n");
  // A null source removes the hourly_fanout member altogether; the rest of the reply does not need
  // it.
  AppsRouteHandler without = appSocketsHandlerWith(kOwner, [this] { return audit; }, nullptr);
  reply = Get(without, "/v1/apps/sockets");
  EXPECT_EQ(reply.body.find("hourly_fanout"), std::string::npos);
}

TEST(AppNamesOf, EveryRowInReportOrder) {
  // Names are neither merged nor sorted: curl appears once for "tunnel" and once for "direct", and
  // the null rows of "blocked" add nothing.
  EXPECT_EQ(appNamesOf(nlohmann::json::parse(kReport)), (std::vector<std::string>{"Helper", "curl", "curl"}));
  EXPECT_TRUE(appNamesOf(nlohmann::json::parse(R"({"groups":null})")).empty());
  // nullptr becomes a JSON null, so a missing report gives an empty list instead of an exception.
  EXPECT_TRUE(appNamesOf(nullptr).empty());
}

}  // namespace
}  // namespace trelm::guardian
