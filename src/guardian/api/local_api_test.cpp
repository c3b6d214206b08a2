/*
 * Drives the local API with a fake controller and checks the exact status codes and bodies that
 * clients rely on. A typical test sets the fixture's options or controller, then sends a request
 * through Call, which plays the server: admission on the head, the body limit, the handler and the
 * work after the reply. The API is built on the first call, so later option changes need a reset
 * first. The last test uses a real unix socket and the typed client instead, because waiting long
 * polls need a server to hold them.
 */
#include "guardian/api/local_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/http_server.h"
#include "guardian/api/status_composition.h"
#include "guardian/contract/errors.h"
#include "guardian/contract/pairing_errors.h"
#include "guardian/contract/settings_controller.h"
#include "guardianapi/client.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace http = base::http;

// Tests use this uid for the owner, 0 for root, and others such as 502 and 777 for users who are
// neither.
constexpr std::uint32_t kOwner = 501;

// A protection controller whose answers the test sets; it records what reached it.
class FakeController : public Controller,
                       public MigrationController,
                       public UpdateController,
                       public PathRecoveryController {
 public:
  // Up and Down differ only in the desired state they pass on, so failures and recorded origins
  // behave the same for both.
  base::Status Up(const base::Context& ctx, const ChangeOrigin& origin) override {
    return Change(ctx, origin, "on");
  }
  base::Status Down(const base::Context& ctx, const ChangeOrigin& origin) override {
    return Change(ctx, origin, "off");
  }
  // Returns a copy taken under the lock, so the publisher can read while another thread is
  // changing the state.
  guardianapi::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  base::Status Migrate(const base::Context&, const guardianapi::MigrationRequest& r) override {
    std::lock_guard lock(mu);
    migrations.push_back(r);
    return base::Ok();
  }
  // The count goes up before the failure check, so it tells how often the update was reached, not
  // how often it succeeded.
  base::Result<guardianapi::UpdateResult> Update(const base::Context&,
                                                 const guardianapi::UpdateRequest& r) override {
    std::lock_guard lock(mu);
    ++updates;
    if (update_failure) return base::Fail(*update_failure);
    return guardianapi::UpdateResult{
        .FromVersion = r.FromVersion, .ToVersion = r.ToVersion, .Phase = "committed"};
  }
  guardianapi::RecoverySnapshot CurrentPathRecovery() override {
    std::lock_guard lock(mu);
    return recovery;
  }
  // The request itself is ignored. A test sets recovery or recovery_failure beforehand to choose
  // the answer.
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const guardianapi::RecoveryRequest&) override {
    std::lock_guard lock(mu);
    if (recovery_failure) return base::Fail(*recovery_failure);
    return recovery;
  }

  // Guards the answers and records below, as requests may arrive on several threads. Tests set the
  // fields without it while no request is running.
  std::mutex mu;
  guardianapi::Status status;
  guardianapi::RecoverySnapshot recovery;
  std::optional<base::Error> change_failure;
  std::optional<base::Error> update_failure;
  int updates = 0;
  std::optional<base::Error> recovery_failure;
  bool raise_last_error = false;
  std::vector<ChangeOrigin> origins;
  std::vector<guardianapi::MigrationRequest> migrations;
  // Lets a test hold a change in the middle or look at the context it was given.
  std::function<void(const base::Context&)> during_change;

 private:
  base::Status Change(const base::Context& ctx, const ChangeOrigin& origin, const char* desired) {
    // The hook runs before the lock is taken. A hook that blocks while holding mu would also block
    // Status(), and with it other requests.
    if (during_change) during_change(ctx);
    std::lock_guard lock(mu);
    origins.push_back(origin);
    // Imitates a Core failure reported during the change: the generation rises together with the
    // error, and that rise is what ties the error to this request.
    if (raise_last_error) {
      status.LastError = "core_start_failed";
      ++status.LastErrorGeneration;
    }
    // A failed change returns before Desired and ProtectionState are touched, so the status still
    // shows the earlier state.
    if (change_failure) return base::Fail(*change_failure);
    status.Desired = desired;
    status.ProtectionState = std::string(desired) == "on" ? "protected" : "off";
    return base::Ok();
  }
};

// Splits the target as the server would: "/v1/down?reason=upgrade" gives the path "/v1/down" and
// the raw query "reason=upgrade". A uid of nullopt leaves the peer unset, which is not the same as
// uid 0, root.
http::Request Make(std::string method, std::string target, std::optional<std::uint32_t> uid,
                   std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  if (uid) r.peer = base::PeerCredentials{.uid = *uid, .gid = 0, .pid = 0};
  r.body = std::move(body);
  return r;
}

class LocalAPITest : public ::testing::Test {
 protected:
  LocalAPITest() { options.OwnerUID = kOwner; }

  // Building late lets a test fill in options and swap the controller first. The options are
  // copied at that moment, so a test that changes them afterwards calls api.reset().
  LocalAPI& API() {
    if (!api) api = std::make_unique<LocalAPI>(controller, options, clock);
    return *api;
  }

  // The request as the server handles it: admission on its head, then the handler.
  http::Response Call(const http::Request& request) {
    // Admission gets a head with an empty body, so a check that came to depend on the body would
    // fail in these tests.
    http::Request head = request;
    head.body.clear();
    http::Admission admission = API().Admit(head);
    if (admission.refusal) return *admission.refusal;
    // A body of exactly the limit passes; one byte more is refused before the handler sees it.
    // Routes without their own answer fall back to a plain 413.
    if (request.body.size() > admission.max_body_bytes) {
      return admission.too_large.value_or(http::TextResponse(413, "too large"));
    }
    http::Response response = API().Serve(base::Context::Background(), request);
    // Without this call an accepted change would stay counted and a later WaitForMutations would
    // not finish. It is also what starts the restart after an update.
    if (response.after_reply) response.after_reply();
    return response;
  }

  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  // Declared before options, whose initialiser uses it.
  ConfigEditLock edits;
  LocalAPIOptions options{.ConfigEdits = edits};
  // Time stands still until a test advances it, which makes cache ages exact.
  base::ManualClock clock;
  // Declared last, so it is destroyed before the clock it refers to.
  std::unique_ptr<LocalAPI> api;
};

// Several rows fail both checks on purpose, to show which refusal wins. GET "/v1/up" without a
// peer is a 405, while DELETE "/v1/rules" without a peer is a 403. The owner's POST to
// "/v1/doctor" passes admission and is answered by the route itself.
TEST_F(LocalAPITest, RouteTableChecksMethodAndPeerInTheirOrder) {
  struct Case {
    std::string method, target;
    std::optional<std::uint32_t> uid;
    int status;
    std::string body;
  };
  const std::string kNotAllowed = "{\"error\":\"method not allowed\"}\n";
  for (const auto& c : std::vector<Case>{
           {"GET", "/v1/status", std::nullopt, 200, ""},
           {"POST", "/v1/status", 0, 405, kNotAllowed},
           {"GET", "/v1/up", 0, 405, kNotAllowed},
           {"GET", "/v1/up", std::nullopt, 405, kNotAllowed},
           {"POST", "/v1/up", std::nullopt, 403,
            "{\"error\":\"mutation requires root or owner peer\"}\n"},
           {"POST", "/v1/up", 502, 403, "{\"error\":\"mutation requires root or owner peer\"}\n"},
           {"POST", "/v1/migrate", kOwner, 403, "{\"error\":\"mutation requires root peer\"}\n"},
           {"POST", "/v1/update", kOwner, 403, "{\"error\":\"mutation requires root peer\"}\n"},
           {"POST", "/v1/router/pair", kOwner, 403, "{\"code\":\"router_pair_requires_root\"}\n"},
           {"DELETE", "/v1/rules", std::nullopt, 403,
            "{\"error\":\"rules require owner or root peer\"}\n"},
           // The rules route refuses a missing configuration before a wrong method.
           {"DELETE", "/v1/rules", kOwner, 501, "{\"error\":\"rules unavailable: no config path\"}\n"},
           {"POST", "/v1/doctor", kOwner, 501, "{\"error\":\"doctor unavailable: not wired\"}\n"},
           {"POST", "/v1/logs", kOwner, 501, "{\"error\":\"logs unavailable on this platform\"}\n"},
           {"POST", "/v1/explain", kOwner, 405, kNotAllowed},
           {"GET", "/v1/update-check", 502, 403,
            "{\"error\":\"update check requires owner or root peer\"}\n"},
           {"GET", "/v1/recoveries/", 0, 404, "404 page not found\n"},
           {"GET", "/v1/status/", 0, 404, "404 page not found\n"},
           {"GET", "/v1/settings", kOwner, 501, "{\"error\":\"settings unavailable: no config path\"}\n"},
           {"GET", "/v1/update-check", kOwner, 501,
            "{\"error\":\"update check unavailable\"}\n"}}) {
    auto response = Call(Make(c.method, c.target, c.uid));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    // An empty expected body means that only the status code is compared, as for the long status
    // reply.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(LocalAPITest, TheServersRouteIsTheDaemonsHandler) {
  EXPECT_EQ(Call(Make("GET", "/v1/servers", kOwner)).status, 501) << "no handler supplied";
  // The API built for the line above has copied options without a handler, so it has to be dropped
  // before the new one counts.
  api.reset();
  options.Servers = [](const http::Request& r) { return http::TextResponse(200, r.method + " " + r.body); };
  EXPECT_EQ(Call(Make("POST", "/v1/servers", kOwner, "{}")).body, "POST {}");
  EXPECT_EQ(Call(Make("GET", "/v1/servers", 502)).status, 403) << "the peer check comes first";
  // The limit is 4 * 1024 = 4096 bytes, so 4097 spaces are one too many. The answer comes from
  // admission, not from the handler, which would have echoed the body.
  auto too_long = Call(Make("POST", "/v1/servers", kOwner, std::string(4097, ' ')));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body, "{\"code\":\"servers_bad_request\"}\n");
}

TEST_F(LocalAPITest, TheRouterPairRouteMapsTheConsolePairingsAnswers) {
  EXPECT_EQ(Call(Make("POST", "/v1/router/pair", 0, "{\"role\":\"manager\"}")).body,
            "{\"code\":\"router_pair_unavailable\"}\n")
      << "not a router";
  api.reset();
  std::vector<std::string> roles;
  std::optional<base::Error> failure;
  // The lambda refers to roles and failure, so the tests below can change the outcome without
  // building the API again.
  options.RouterPair = [&](std::string_view role) -> base::Result<guardianapi::RouterConsolePair> {
    roles.emplace_back(role);
    if (failure) return base::Fail(*failure);
    // The code is text, so its leading zeros have to survive into the JSON.
    return guardianapi::RouterConsolePair{.Code = "004217", .ExpiresIn = 120, .RouterID = "rid"};
  };
  EXPECT_EQ(Call(Make("POST", "/v1/router/pair", kOwner, "{\"role\":\"manager\"}")).status, 403)
      << "the owner is not root";
  auto ok = Call(Make("POST", "/v1/router/pair", 0, "{\"role\":\"viewer\"}"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":\"004217\",\"expires_in\":120,\"router_id\":\"rid\"}\n");
  // One entry shows two things: the owner's refused request did not reach the pairing, and the
  // role was passed on unchanged.
  EXPECT_EQ(roles, std::vector<std::string>{"viewer"});
  // An extra key, an array, a number as the role and broken JSON all get one and the same code.
  for (const char* body : {"{\"role\":\"viewer\",\"x\":1}", "[]", "{\"role\":1}", "{"}) {
    EXPECT_EQ(Call(Make("POST", "/v1/router/pair", 0, body)).body,
              "{\"code\":\"lan_bad_request\"}\n") << body;
  }
  // The limit of this route is 1024 bytes, so 1025 is the smallest body that is refused for its
  // size.
  EXPECT_EQ(Call(Make("POST", "/v1/router/pair", 0, std::string(1025, ' '))).status, 400);
  // The known pairing errors have their own status and code. The last row is an error the route
  // does not know: it becomes a 500 with a general code, and its text is not passed on.
  const struct {
    base::Error err;
    int status;
    const char* body;
  } failures[] = {
      {base::Error(ErrPairBadRole), 400, "{\"code\":\"lan_bad_request\"}\n"},
      {base::Error(ErrPairLocked), 429, "{\"code\":\"pair_locked\"}\n"},
      {base::Error(ErrPairBusy), 409, "{\"code\":\"pair_busy\"}\n"},
      {base::Error("random source failed"), 500, "{\"code\":\"lan_internal\"}\n"},
  };
  for (const auto& f : failures) {
    failure = f.err;
    auto r = Call(Make("POST", "/v1/router/pair", 0, "{\"role\":\"manager\"}"));
    EXPECT_EQ(r.status, f.status) << f.err.message();
    EXPECT_EQ(r.body, f.body) << f.err.message();
  }
}

// A controller that also restarts the Core for settings, as the daemon's Manager does.
class RestartingController : public FakeController, public SettingsController {
 public:
  // The returned text ends up as "applied" in the settings reply, and the count shows whether the
  // Core was restarted.
  base::Result<std::string> RestartCoreForSettings(const base::Context&) override {
    ++restarts;
    return std::string("now");
  }
  int restarts = 0;
};

// Uses real files in a temporary directory, so it also shows that the paths and hooks from the
// options reach the right service.
TEST_F(LocalAPITest, EditingRoutesReachTheirServicesWithTheDaemonsOptions) {
  base::TempDir dir;
  options.ConfigPath = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(options.ConfigPath, "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n"));
  options.RuleOriginsPath = dir.Join("rule-origins.json");
  options.SettingsPath = [&] { return dir.Join("settings.json"); };
  int reloads = 0;
  options.ReloadRules = [&]() -> base::Status {
    ++reloads;
    return base::Ok();
  };
  // Replaced before the first Call. Once the API is built it keeps the controller it was given,
  // and a later swap would have no effect.
  auto restarting = std::make_shared<RestartingController>();
  controller = restarting;

  auto added = Call(Make("POST", "/v1/rules", kOwner, R"({"action":"add","kind":"direct","pattern":"a.example","app":"Chat"})"));
  EXPECT_EQ(added.status, 200) << added.body;
  // The origin is stored under kind and pattern joined with a bar, here "direct|a.example", with
  // the app as the value.
  EXPECT_THAT(added.body, HasSubstr("\"origins\":{\"direct|a.example\":\"Chat\"}"));
  // One edit asks for one reload. The oversized bodies further down are refused at admission and
  // reach neither service.
  EXPECT_EQ(reloads, 1);

  auto too_large = Call(Make("POST", "/v1/rules", kOwner, std::string(4097, ' ')));
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body, "{\"code\":\"rules_bad_request\"}\n");
  auto settings_too_large = Call(Make("POST", "/v1/settings", kOwner, std::string(4097, ' ')));
  EXPECT_EQ(settings_too_large.body, "{\"code\":\"settings_bad_request\"}\n");

  auto udp = Call(Make("POST", "/v1/settings", kOwner, R"({"action":"set_udp_mode","udp_mode":"block"})"));
  EXPECT_EQ(udp.status, 200) << udp.body;
  EXPECT_THAT(udp.body, HasSubstr("\"applied\":\"now\""));
  EXPECT_EQ(restarting->restarts, 1);
}

// An owner uid of 0 must not let ordinary users in: 501 is the owner in the other tests, yet here
// it gets 403 and root alone passes.
TEST_F(LocalAPITest, OwnerZeroAdmitsOnlyRoot) {
  options.OwnerUID = 0;
  EXPECT_EQ(Call(Make("POST", "/v1/up", 501)).status, 403);
  EXPECT_EQ(Call(Make("POST", "/v1/up", 0)).status, 200);
}

TEST_F(LocalAPITest, FailureBodiesCarryTheCodeThatTellsFailuresApart) {
  struct Case {
    std::optional<base::Error> failure;
    bool raise_last_error;
    std::string body;
  };
  // This error matches two rules at once: it wraps ErrRecoveryIncomplete and carries an update
  // detail with its own code. The second row expects the wrapped error to win.
  base::Error both = base::Errorf("up: {}", base::Error(ErrRecoveryIncomplete));
  both.WithDetail(UpdateError{.Code = "update_needs_attention", .CoreStartFailure = ""});
  // The last two rows have the same error and differ in the generation. In the third it rises from
  // 0 to 1 during the request, so core_start_failed is reported. In the fourth LastError is still
  // set from before, but the generation stays at 1, so no code is given.
  for (const auto& c : std::vector<Case>{
           {base::Errorf("slot: {}", base::Error(ErrMutationBusy)), false,
            R"({"code":"guardian_busy","error":"guardian operation failed"})"},
           {both, false, R"({"code":"recovery_incomplete","error":"guardian operation failed"})"},
           {base::Error("core died"), true,
            R"({"code":"core_start_failed","error":"guardian operation failed"})"},
           {base::Error("core died"), false, R"({"error":"guardian operation failed"})"}}) {
    controller->change_failure = c.failure;
    controller->raise_last_error = c.raise_last_error;
    auto response = Call(Make("POST", "/v1/up", 0));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.body + "\n");
  }

  // A known start failure is passed on in its own field. One that is not known, such as "made_up",
  // is dropped, and the rest of the body stays the same.
  for (
      const auto& [start_failure, body] : std::vector<std::pair<std::string, std::string>>{
          {"tun_open_failed",
           R"({"code":"update_failed","core_start_failure":"tun_open_failed","error":"guardian operation failed"})"},
          {"made_up", R"({"code":"update_failed","error":"guardian operation failed"})"}}) {
    base::Error failed("update failed");
    failed.WithDetail(UpdateError{.Code = "update_failed", .CoreStartFailure = start_failure});
    controller->update_failure = failed;
    auto response =
        Call(Make("POST", "/v1/update", 0,
                  R"({"transaction_id":"t1","from_version":"v1","to_version":"v2",)"
                  R"("asset_sha256":")" +
                      std::string(64, 'a') + R"(","package_path":"/var/lib/trelm/u.pkg"})"));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, body + "\n");
  }
}

TEST_F(LocalAPITest, SwitchingRecordsTheActorAndMarksOnlyAnUpgradeStop) {
  options.UserToggled = [] {};
  auto up = Call(Make("POST", "/v1/up", kOwner));
  ASSERT_EQ(up.status, 200);
  EXPECT_THAT(up.body, HasSubstr(R"("desired":"on","desired_changed_by":"owner")"));
  EXPECT_THAT(up.body, HasSubstr(R"("capabilities":["diagnostics_archive")"));
  auto root_down = Call(Make("POST", "/v1/down", 0));
  EXPECT_THAT(root_down.body, HasSubstr(R"("desired_changed_by":"root")"));
  // Even a client without peer credentials sees who made the last switch, and asking for the
  // status does not change it.
  auto later = Call(Make("GET", "/v1/status", std::nullopt));
  EXPECT_THAT(later.body, HasSubstr(R"("desired_changed_by":"root")"));

  // The reason is compared exactly, so the capital letter and the empty value count as ordinary
  // stops.
  for (const char* query : {"?reason=Upgrade", "?reason=", "?reason=upgrade"}) {
    ASSERT_EQ(Call(Make("POST", std::string("/v1/down") + query, 0)).status, 200);
  }
  // Five changes reached the controller: the up, root's plain down, and the three in the loop. The
  // status request is not among them, so indexes 2 to 4 follow the order of the queries.
  ASSERT_EQ(controller->origins.size(), 5u);
  EXPECT_FALSE(controller->origins[0].maintenance_stop);  // the up
  EXPECT_FALSE(controller->origins[2].maintenance_stop);
  EXPECT_FALSE(controller->origins[3].maintenance_stop);
  EXPECT_TRUE(controller->origins[4].maintenance_stop);
  ASSERT_TRUE(controller->origins[1].peer.has_value());
  EXPECT_EQ(controller->origins[1].peer->uid, 0u);
}

TEST_F(LocalAPITest, StrictBodiesRefuseOverlongUnknownAndTrailingInput) {
  // This body has just the two known keys, and the rows below alter it in one respect at a time.
  const std::string good = R"({"gateway":"192.168.1.1","server_bypass":["203.0.113.9/32"]})";
  struct Case {
    std::string body;
    int status;
  };
  // White space after the value is fine, but a second value is not. A bypass has to be a single
  // address: /32 passes and /24 does not. The last row puts 65537 spaces before the closing brace,
  // so it is still valid JSON and is refused for its size alone.
  for (const auto& c : std::vector<Case>{
           {good, 200},
           {good + " \n\t", 200},
           {good + good, 400},
           {R"({"gateway":"192.168.1.1","server_bypass":["203.0.113.9/32"],"x":1})", 400},
           {R"({"gateway":"192.168.1.1","server_bypass":["203.0.113.0/24"]})", 400},
           {good.substr(0, good.size() - 1) + std::string(65537, ' ') + "}", 400}}) {
    auto response = Call(Make("POST", "/v1/migrate", 0, c.body));
    EXPECT_EQ(response.status, c.status) << c.body.substr(0, 80);
    if (c.status == 400) {
      EXPECT_EQ(response.body, "{\"error\":\"invalid migration metadata\"}\n");
    }
  }
  // Two rows returned 200, so exactly two requests may have reached the controller.
  ASSERT_EQ(controller->migrations.size(), 2u);

  EXPECT_EQ(Call(Make("POST", "/v1/recoveries", 0, R"({"reason":"manual"})")).status, 202);
  auto unknown = Call(Make("POST", "/v1/recoveries", 0, R"({"reason":"later"})"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"error\":\"invalid recovery metadata\"}\n");
  // The same body that was accepted above now gives 503, so the difference comes from the
  // controller's error and not from the input.
  controller->recovery_failure = base::Error(ErrPathRecoveryShuttingDown);
  EXPECT_EQ(Call(Make("POST", "/v1/recoveries", 0, R"({"reason":"manual"})")).status, 503);
}

TEST_F(LocalAPITest, RecoveryRequestsOutsideTheRecordOrFromStrangersAreRefused) {
  // The two fixed parts are 19 and 17 characters long. With 4096 - 35 = 4061 spaces between them
  // the body has 4097 bytes, one over the limit, and is otherwise valid.
  const std::string padded = R"({"reason":"manual",)" + std::string(4096 - 35, ' ') + R"("generation":"g"})";
  ASSERT_EQ(padded.size(), 4097u);
  // The cases are an unknown key, a second value, the oversized body, an unknown reason, a slash
  // in the generation, and a generation of 129 characters. All are answered with the same text.
  for (const std::string& body : {std::string(R"({"reason":"manual","extra":1})"),
                                  std::string(R"({"reason":"manual"}{"reason":"manual"})"), padded,
                                  std::string(R"({"reason":"reboot"})"),
                                  std::string(R"({"reason":"manual","generation":"a/b"})"),
                                  R"({"reason":"manual","generation":")" + std::string(129, 'g') + R"("})"}) {
    auto refused = Call(Make("POST", "/v1/recoveries", kOwner, body));
    EXPECT_EQ(refused.status, 400) << body.substr(0, 60);
    EXPECT_EQ(refused.body, "{\"error\":\"invalid recovery metadata\"}\n") << body.substr(0, 60);
  }
  EXPECT_EQ(Call(Make("POST", "/v1/recoveries", 502, R"({"reason":"manual"})")).status, 403);
  EXPECT_EQ(Call(Make("GET", "/v1/recoveries/current", 502)).status, 403);
  // With 128 characters the generation is just within its limit, which together with the 129 above
  // pins the boundary.
  EXPECT_EQ(Call(Make("POST", "/v1/recoveries", kOwner,
                      R"({"reason":"underlay_changed","generation":")" + std::string(128, 'g') + R"("})"))
                .status,
            202);
}

TEST_F(LocalAPITest, RecoveriesAreShownRedacted) {
  // Both the code and the detail are made up to be recognisable, so a leak of either one would
  // show in the reply.
  controller->recovery = {.RecoveryID = "r1",
                          .State = "failed",
                          .LastErrorCode = "secret_code",
                          .Detail = "/Users/owner/private"};
  auto current = Call(Make("GET", "/v1/recoveries/current", kOwner));
  ASSERT_EQ(current.status, 200);
  EXPECT_THAT(current.body, HasSubstr(R"("last_error_code":"recovery_failed")"));
  EXPECT_EQ(current.body.find("private"), std::string::npos);
}

TEST_F(LocalAPITest, ShutdownRefusesNewChangesAndWaitsForTheAcceptedOne) {
  bool toggled = false;
  options.UserToggled = [&toggled] { toggled = true; };
  std::promise<void> entered, release;
  // Shared, so the hook can wait on a copy while the test keeps the promise that releases it.
  auto release_future = release.get_future().share();
  controller->during_change = [&](const base::Context&) {
    entered.set_value();
    release_future.wait();
  };
  auto running = std::async(std::launch::async, [&] { return Call(Make("POST", "/v1/down", 0)); });
  // Returns once the change is inside the controller. It has then been accepted and counted, and
  // the API has been built by the other thread, so using API() below does not build a second one.
  entered.get_future().wait();
  controller->during_change = nullptr;
  API().BeginShutdown();

  // The owner may normally switch, so the 503 comes from the shutdown and not from the peer check.
  auto refused = Call(Make("POST", "/v1/up", kOwner));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"guardian is shutting down\"}\n");
  EXPECT_TRUE(toggled);

  // The accepted change is still held by the hook, so this wait has to run out of time and report
  // an error.
  auto short_wait = base::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(API().WaitForMutations(short_wait.ctx).has_value());
  release.set_value();
  // Call runs after_reply before it returns, so by the time get() delivers the change is no longer
  // counted and the next wait can succeed. The change itself still ends with 200, as shutdown does
  // not cancel it.
  EXPECT_EQ(running.get().status, 200);
  auto wait = base::WithTimeout(base::Context::Background(), 2s);
  EXPECT_TRUE(API().WaitForMutations(wait.ctx).has_value());
}

// Two accepted changes need two Done calls. After the first one the wait still times out, and a
// refused Accept does not add to the count.
TEST(AcceptedMutationsTest, DrainsAtOnceWhenIdleAndAfterTheLastDone) {
  AcceptedMutations idle;
  idle.StopAccepting();
  EXPECT_TRUE(idle.Wait(base::Context::Background()).has_value());

  AcceptedMutations busy;
  ASSERT_TRUE(busy.Accept());
  ASSERT_TRUE(busy.Accept());
  busy.StopAccepting();
  EXPECT_FALSE(busy.Accept());
  busy.Done();
  auto short_wait = base::WithTimeout(base::Context::Background(), 20ms);
  EXPECT_FALSE(busy.Wait(short_wait.ctx).has_value());
  busy.Done();
  EXPECT_TRUE(busy.Wait(base::Context::Background()).has_value());
}

TEST_F(LocalAPITest, UpdateRestartsOnlyForAnotherInstalledRuntime) {
  // The first line differs in version but the Core would not outlive the Guardian, so there is no
  // restart. The next two show trimming and the blank version.
  EXPECT_FALSE(RestartAfterCommittedUpdate(false, "v1", "v2"));
  EXPECT_FALSE(RestartAfterCommittedUpdate(true, "v1", " v1\n"));
  EXPECT_FALSE(RestartAfterCommittedUpdate(true, "v1", "  "));
  EXPECT_TRUE(RestartAfterCommittedUpdate(true, "v1", "v2"));

  // Setting a promise a second time throws, so the hook may run just once in this test.
  std::promise<void> restarted;
  options.CoreOutlivesGuardian = true;
  options.GuardianVersion = "v1";
  options.RuntimeVersion = [] { return std::string("v2"); };
  options.RestartAfterUpdate = [&restarted] { restarted.set_value(); };
  // The digest is in capital letters here and still accepted, while the other update tests use
  // small ones.
  auto response =
      Call(Make("POST", "/v1/update", 0,
                R"({"transaction_id":"t1","from_version":"v1","to_version":"v2",)"
                R"("asset_sha256":")" +
                    std::string(64, 'A') + R"(","package_path":"/var/lib/trelm/u.pkg"})"));
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(response.body, HasSubstr(R"("phase":"committed")"));
  // The restart runs on its own thread after the reply, so the test has to wait for it instead of
  // checking at once.
  EXPECT_EQ(restarted.get_future().wait_for(2s), std::future_status::ready);
}

// A body the update would not be given: strict JSON of the request's keys only, nothing
// after it, within 64 KiB, from root; none reaches the update.
TEST_F(LocalAPITest, UpdateRefusesBadMetadataBeforeTheUpdate) {
  const std::string digest = std::string(64, 'a');
  const std::string valid = R"({"transaction_id":"t1","from_version":"v1","to_version":"v2","asset_sha256":")" + digest +
                            R"(","package_path":"/var/lib/trelm/update/staging/t1/package.tgz"})";
  const std::string invalid = "{\"error\":\"invalid update metadata\"}\n";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::uint32_t> peer;
    int status;
    std::string reply;
  };
  std::string padded = valid;
  // The spaces go in before the closing brace, which keeps the JSON valid. With 65 * 1024 added
  // bytes the body is over the 64 * 1024 limit, and nothing else is wrong with it.
  padded.insert(padded.size() - 1, std::string(65 * 1024, ' '));
  // The size is refused by admission and the other bad bodies by the handler, yet the reply is the
  // same. The last row sends a valid body as the owner, so there the peer alone is the reason.
  const std::vector<Case> cases = {
      {"unknown key", valid.substr(0, valid.size() - 1) + R"(,"force":true})", 0, 400, invalid},
      {"trailing data", valid + "{}", 0, 400, invalid},
      {"65 KiB", padded, 0, 400, invalid},
      {"short digest", R"({"transaction_id":"t1","from_version":"v1","to_version":"v2","asset_sha256":"ab",)"
                       R"("package_path":"/var/lib/trelm/update/staging/t1/package.tgz"})", 0, 400, invalid},
      {"relative package path", R"({"transaction_id":"t1","from_version":"v1","to_version":"v2","asset_sha256":")" +
                                    digest + R"(","package_path":"staging/t1/package.tgz"})", 0, 400, invalid},
      {"not root", valid, kOwner, 403, "{\"error\":\"mutation requires root peer\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = Call(Make("POST", "/v1/update", c.peer, c.body));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.reply);
  }
  EXPECT_EQ(controller->updates, 0);
  // The unaltered body is accepted, which shows that each case above failed because of its own
  // change.
  EXPECT_EQ(Call(Make("POST", "/v1/update", 0, valid)).status, 200);
  EXPECT_EQ(controller->updates, 1);
}

TEST_F(LocalAPITest, UpdateCheckIsCachedForAnHourAndRetriedAfterAFailure) {
  int checks = 0;
  bool fail = false;
  // Refers to fail, so the test can switch the source off later while the cache stays in place.
  options.UpdateCheck = [&](const base::Context&) -> base::Result<UpdateAvailability> {
    ++checks;
    if (fail) return base::Fail(base::Error("offline"));
    return UpdateAvailability{.Current = "v1", .Latest = "v2", .Available = true};
  };
  auto first = Call(Make("GET", "/v1/update-check", kOwner));
  EXPECT_EQ(first.body,
            "{\"current\":\"v1\",\"latest\":\"v2\",\"available\":true,\"verified\":false}\n");
  // Ten minutes later the stored answer is still used, so the count stays at 1.
  clock.Advance(10min);
  EXPECT_EQ(Call(Make("GET", "/v1/update-check", kOwner)).status, 200);
  EXPECT_EQ(checks, 1);
  // The answer is now 70 minutes old and has to be fetched again. A failure is not stored and the
  // old answer is not given in its place: both requests ask again and get 503, which takes the
  // count from 1 to 3.
  clock.Advance(1h);
  fail = true;
  EXPECT_EQ(Call(Make("GET", "/v1/update-check", kOwner)).status, 503);
  EXPECT_EQ(Call(Make("GET", "/v1/update-check", kOwner)).status, 503);
  EXPECT_EQ(checks, 3);
}

// The same facts are asked for twice, by a user who is neither root nor owner and by the owner.
// The second loop matters, as a reply that held none of the names for anyone would pass the first.
TEST_F(LocalAPITest, OtherUsersGetTheStatusWithoutTheOwnersPrivateDetails) {
  options.CoreRuntime = [](const base::Context&) -> base::Result<guardianapi::CoreRuntime> {
    return guardianapi::CoreRuntime{
        .Reachable = true,
        .RuleHits = {{.Kind = "direct", .Rule = "bank.example", .Attempts = 2}},
        .Server = "home-vps",
        .BypassingAppDetails = {{.Name = "Mail", .Connections = 1, .UID = 502}}};
  };
  controller->status.DNSServers = {"10.0.0.53"};
  auto stranger = Call(Make("GET", "/v1/status", 777));
  for (const char* secret : {"bank.example", "home-vps", "Mail", "10.0.0.53"}) {
    EXPECT_EQ(stranger.body.find(secret), std::string::npos) << secret;
  }
  auto owner = Call(Make("GET", "/v1/status", kOwner));
  for (const char* secret : {"bank.example", "home-vps", "Mail"}) {
    EXPECT_NE(owner.body.find(secret), std::string::npos) << secret;
  }
}

TEST(DisplayStateTest, FollowsProtectionAndTheCoresFacts) {
  struct Case {
    std::string protection;
    std::optional<guardianapi::CoreRuntime> core;
    std::string dns_state;
    bool dns_managed;
    std::string display;
  };
  // Healthy means reachable with a working tunnel; the DNS facts are set separately in each row.
  const guardianapi::CoreRuntime healthy{.Reachable = true, .TunnelHealthy = true};
  // The rows follow the order in which facts are judged. For "protected", a missing Core report,
  // an unreachable Core and a broken tunnel each come before DNS, so the first problem decides.
  // Names are compared exactly: "Protected" with a capital is unknown.
  for (const auto& c : std::vector<Case>{
           {"off", std::nullopt, "", false, "off"},
           {"recovering", std::nullopt, "", false, "reconnecting"},
           {"needs_attention", std::nullopt, "", false, "repair_required"},
           {"protected", std::nullopt, "managed", true, "core_status_unavailable"},
           {"protected", guardianapi::CoreRuntime{}, "managed", true, "core_unavailable"},
           {"protected", guardianapi::CoreRuntime{.Reachable = true}, "managed", true,
            "tunnel_down"},
           {"protected", healthy, "managed", false, "dns_not_managed"},
           {"protected", healthy, "managed", true, "protected"},
           {"", std::nullopt, "", false, "unknown"},
           {"Protected", healthy, "managed", true, "unknown"}}) {
    guardianapi::Status s;
    s.ProtectionState = c.protection;
    s.Core = c.core;
    s.DNSState = c.dns_state;
    s.DNSManaged = c.dns_managed;
    EXPECT_EQ(DisplayState(s), c.display) << c.protection;
  }
  // The flag adds its capability at the end of the list, so clients see the others in the same
  // order either way.
  EXPECT_EQ(GuardianCapabilities(false).size(), 20u);
  EXPECT_EQ(GuardianCapabilities(false).back(), "apps_sockets");
  EXPECT_EQ(GuardianCapabilities(true).back(), "core_outlives_guardian");
}

TEST_F(LocalAPITest, PathRecoveryOverlaysProtectionUnlessTheCoreOutgrewIt) {
  struct Case {
    std::string recovery_state, desired, protection;
    bool udp_required, udp_ready, dns_listening, dns_inside_tun;
    std::string want_protection, want_recovery_state;
  };
  // A failed recovery over working protection is shown as idle, because the Core's facts prove it
  // wrong. With UDP required but not ready, the proof is missing and the state becomes blocked. A
  // running recovery shows as recovering only while protection is wanted. In the last row DNS does
  // not listen, but it runs inside the tunnel, which counts as well.
  for (const auto& c : std::vector<Case>{
           {"failed", "on", "needs_attention", false, false, true, false, "needs_attention",
            "failed"},
           {"failed", "off", "off", false, false, true, false, "blocked", "failed"},
           {"running", "on", "protected", false, false, true, false, "recovering", "running"},
           {"running", "off", "protected", false, false, true, false, "protected", "running"},
           {"failed", "on", "protected", false, false, true, false, "protected", "idle"},
           {"failed", "on", "protected", true, false, true, false, "blocked", "failed"},
           {"failed", "on", "protected", false, false, false, true, "protected", "idle"}}) {
    LocalAPIOptions o{.ConfigEdits = edits};
    o.CoreDNSInsideTUN = c.dns_inside_tun;
    const bool udp_required = c.udp_required, udp_ready = c.udp_ready,
               dns_listening = c.dns_listening;
    o.CoreRuntime = [=](const base::Context&) -> base::Result<guardianapi::CoreRuntime> {
      return guardianapi::CoreRuntime{.Reachable = true,
                                      .TunnelHealthy = true,
                                      .RoutesInstalled = true,
                                      .DNSListening = dns_listening,
                                      .UDPRequired = udp_required,
                                      .UDPReady = udp_ready};
    };
    auto fake = std::make_shared<FakeController>();
    fake->status.Desired = c.desired;
    fake->status.ProtectionState = c.protection;
    fake->recovery = {.State = c.recovery_state, .Stage = c.recovery_state};
    // Nothing is recorded in it, so the status gets no actor and the overlay is looked at on its
    // own.
    DesiredActorRecord actor;
    guardianapi::Status s = ObservableStatus(*fake, o, actor);
    EXPECT_EQ(s.ProtectionState, c.want_protection) << c.recovery_state << " " << c.protection;
    EXPECT_EQ(s.Recovery.State, c.want_recovery_state) << c.recovery_state << " " << c.protection;
  }
}

// The local API served on a real unix socket with its admission, driven by the typed client.
TEST_F(LocalAPITest, OneUpWakesTenLongPollsThroughTheSocket) {
  base::TempDir dir;
  const std::string socket = dir.Join("guardian.sock");
  // Uses the real clock, since the polls wait in real time and the fixture's clock would not move.
  LocalAPI served(controller, options, base::RealClock());
  auto server = http::Server::ListenUnix(socket);
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Serve(
      base::Context::Background(),
      [&served](const base::Context& ctx, const http::Request& r) { return served.Serve(ctx, r); },
      [&served](const http::Request& head) { return served.Admit(head); });

  guardianapi::Client client(socket);
  auto first = client.GetStatus(base::Context::Background());
  ASSERT_TRUE(first) << first.error().message();
  // The polls ask for anything newer than this generation, so it has to be read before the switch.
  const std::uint64_t generation = first->StatusGeneration;
  std::vector<std::future<base::Result<guardianapi::Status>>> polls;
  for (int i = 0; i < 10; ++i) {
    polls.push_back(std::async(std::launch::async, [&client, generation] {
      return client.StatusWatch(base::Context::Background(), generation);
    }));
  }
  // Gives the ten requests time to arrive and wait before the switch, so that waking is what gets
  // tested.
  std::this_thread::sleep_for(100ms);
  auto up = client.Up(base::Context::Background());
  ASSERT_TRUE(up) << up.error().message();
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(2s), std::future_status::ready);
    auto woken = poll.get();
    ASSERT_TRUE(woken) << woken.error().message();
    // Exactly one more, not merely a higher number: one switch publishes one new status, and the
    // ten clients see the same one.
    EXPECT_EQ(woken->StatusGeneration, generation + 1);
    EXPECT_EQ(woken->Desired, "on");
  }

  // This poll starts from the newest generation, so no news is due and only the shutdown can end
  // it.
  auto pending = std::async(std::launch::async, [&client, generation] {
    return client.StatusWatch(base::Context::Background(), generation + 1);
  });
  std::this_thread::sleep_for(100ms);
  served.BeginShutdown();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  // The poll ends with a normal status whose generation has not moved, so a client can tell that
  // nothing changed.
  EXPECT_EQ(pending.get()->StatusGeneration, generation + 1);
}

}  // namespace
}  // namespace trelm::guardian
