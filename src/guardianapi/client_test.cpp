/*
 * Runs the real Client against an HTTP server on a unix socket in a temporary directory, and
 * checks both the requests that arrive and the results the caller gets. A test normally calls
 * Listen, sets the reply through Answer or its own function, makes the calls and then reads the
 * recorded requests; leaving Listen out stands for a Guardian that is not there. The server
 * handles requests while the test body goes on, so the record is shared under a mutex. The reply
 * function has no lock, so change it only between calls.
 */
#include "guardianapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace trelm::guardianapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written out here rather than taken from the client, so that a change of wording there fails a
// test. It begins with the full stop because it follows directly on the status, the code or a
// hint.
constexpr std::string_view kDigIn =
    ". To dig in: sudo trelm doctor; the full reason is in the Guardian log, sudo tail -50 "
    "/var/log/trelm-guard.err.log (trelm logs shows it together with the Core log)";

// A Guardian socket whose every request is recorded and answered by `answer`.
class GuardianClientTest : public ::testing::Test {
 protected:
  // Must come before the first call that expects an answer, since the socket file exists only from
  // here on. The reply may be set later, because the handler looks up `answer` anew for each
  // request.
  void Listen() {
    auto server = base::http::Server::ListenUnix(socket);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->Serve(base::Context::Background(),
                   [this](const base::Context& ctx, const base::http::Request& request) {
                     {
                       // The lock covers the recording alone. Holding it through answer() would
                       // make Requests() wait for a slow reply, such as the one-second one in the
                       // time-out test.
                       std::lock_guard lock(mu_);
                       requests_.push_back(request);
                     }
                     return answer(ctx, request);
                   });
  }

  void Answer(int status, std::string body) {
    // Status and body are captured by value, as the function runs long after Answer has returned.
    answer = [status, body](const base::Context&, const base::http::Request&) {
      base::http::Response response;
      response.status = status;
      response.body = body;
      return response;
    };
  }

  std::vector<base::http::Request> Requests() {
    std::lock_guard lock(mu_);
    // Gives a copy made under the lock, so a test can walk through it even if another request is
    // being recorded.
    return requests_;
  }

  base::TempDir dir_;
  // The order of these members matters: the path is built from dir_, and the client below from the
  // path.
  std::string socket = dir_.Join("guardian.sock");
  Client client{socket};
  base::Context ctx = base::Context::Background();
  std::function<base::http::Response(const base::Context&, const base::http::Request&)> answer;

 private:
  std::mutex mu_;
  std::vector<base::http::Request> requests_;
  // Declared last so that it is destroyed first, while the mutex, the record and the reply
  // function that its handler uses still exist.
  std::unique_ptr<base::http::Server> server_;
};

// Listen is not called, so connecting fails. The six calls kept here wrap that failure in
// UnavailableError; Update gives an error that still carries the connect text but is not of that
// kind.
TEST_F(GuardianClientTest, NoGuardianIsUnavailableExceptForTheUpdate) {
  const std::string connect_failure =
      "dial unix " + socket + ": connect: no such file or directory";
  std::vector<std::pair<std::string, base::Status>> calls;
  // The calls return results of different types. Keeping just success or the error lets them share
  // one vector and one loop of checks.
  auto keep = [&calls](std::string name, auto result) {
    calls.emplace_back(std::move(name),
                       result ? base::Ok() : base::Status(base::Fail(result.error())));
  };
  keep("status", client.GetStatus(ctx));
  keep("rules", client.Rules(ctx));
  keep("servers", client.ListServers(ctx));
  keep("switch", client.SwitchServer(ctx, "hk"));
  keep("logs", client.Logs(ctx, 10));
  keep("recovery", client.RequestRecovery(ctx, {.Reason = "manual"}));
  for (const auto& [name, result] : calls) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_NE(base::As<UnavailableError>(result.error()), nullptr) << name;
    EXPECT_EQ(result.error().message(), "Guardian unavailable: " + connect_failure) << name;
    // The wrapping must keep the cause reachable: the low-level ErrNoSocket is still found behind
    // the Guardian's own error.
    EXPECT_TRUE(base::Is(result.error(), base::http::ErrNoSocket)) << name;
  }

  // This metadata has to pass the client's local checks, the absolute package path among them, or
  // the call would fail before it tried to connect.
  auto update = client.Update(ctx, {.TransactionID = "t",
                                    .FromVersion = "v1",
                                    .ToVersion = "v2",
                                    .AssetSHA256 = std::string(64, 'a'),
                                    .PackagePath = "/p.pkg"});
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(base::As<UnavailableError>(update.error()), nullptr);
  EXPECT_THAT(update.error().message(), HasSubstr(connect_failure));
}

TEST_F(GuardianClientTest, FailureRepliesBecomeHTTPErrorsWithHintsOnlyFor500) {
  Listen();
  struct Case {
    int status;
    std::string body;
    std::string message;
    // Cases that leave these out get empty strings, so the first one also checks that a body that
    // is not JSON yields no code, detail or blocker.
    std::string code, detail, blocked_by;
  };
  // The cases vary status and body separately. A 500 gets the closing advice even when its body is
  // unreadable, and a known code adds its hint before that. The 403 and 409 get neither. The 409
  // has a code but no error text, so the message goes from the status straight to the code in
  // brackets and Detail stays empty.
  for (const auto& c : std::vector<Case>{
           {500, "not json", std::string("Guardian /v1/up returned 500") + std::string(kDigIn)},
           {403, R"({"error":"rules require owner or root peer"})",
            "Guardian /v1/up returned 403: rules require owner or root peer", "",
            "rules require owner or root peer"},
           {500, R"({"error":"guardian operation failed","code":"intent_unreadable"})",
            "Guardian /v1/up returned 500: guardian operation failed (code=intent_unreadable). "
            "the maintenance-hold file cannot be read, and protection will not come back on its "
            "own: look at /var/lib/trelm/maintenance-hold.json (it is only a temporary marker "
            "left by an upgrade, so deleting it is fine), then trelm up" +
                std::string(kDigIn),
            "intent_unreadable", "guardian operation failed"},
           {409, R"({"code":"rules_covered_by_proxy","blocked_by":"*.a.com"})",
            "Guardian /v1/up returned 409 (code=rules_covered_by_proxy)", "rules_covered_by_proxy",
            "", "*.a.com"}}) {
    Answer(c.status, c.body);
    auto result = client.Up(ctx);
    ASSERT_FALSE(result.has_value());
    const HTTPError* http = base::As<HTTPError>(result.error());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(http->Status, c.status);
    EXPECT_EQ(http->Code, c.code);
    EXPECT_EQ(http->Detail, c.detail);
    EXPECT_EQ(http->BlockedBy, c.blocked_by);
  }
}

TEST_F(GuardianClientTest, StatusIsRedactedAndTakesTheRecoveryGeneration) {
  Listen();
  // The generation is given only inside "recovery", yet it must turn up as NetworkGeneration. The
  // text after the closing brace must not spoil the reading, and the internal error code and the
  // path in "detail" must not reach the caller.
  Answer(200, R"({"desired":"on","recovery":{"state":"running","generation":"net:4",)"
              R"("last_error_code":"internal","detail":"/Users/x"}} trailing)");
  auto status = client.StatusWatch(ctx, 7);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->Recovery.Detail, "");
  EXPECT_EQ(status->Recovery.LastErrorCode, "");
  EXPECT_EQ(status->NetworkGeneration, "net:4");
  ASSERT_EQ(Requests().size(), 1u);
  // The generation passed to StatusWatch travels as the wait parameter, so 7 becomes wait=7.
  EXPECT_EQ(Requests()[0].Target(), "/v1/status?wait=7");
  EXPECT_EQ(Requests()[0].method, "GET");
  EXPECT_FALSE(Requests()[0].headers.Has("Content-Type"));
}

TEST_F(GuardianClientTest, RecoveryRepliesThatDoNotDecodeAreAmbiguousOnlyForThePost) {
  Listen();
  answer = [](const base::Context&, const base::http::Request& request) {
    base::http::Response response;
    // Both routes get a success status with the same cut-off body, so only the method can explain
    // the different errors. The POST may already have started a recovery; the GET changes nothing,
    // so its failure leaves no such doubt.
    response.status = request.method == "POST" ? 202 : 200;
    response.body = R"({"recovery_id":"r1","sta)";
    return response;
  };
  // The blanks around the reason are trimmed before sending, as the recorded body shows.
  auto posted = client.RequestRecovery(ctx, {.Reason = " manual ", .Generation = "g1"});
  ASSERT_FALSE(posted.has_value());
  EXPECT_NE(base::As<AmbiguousRecoveryError>(posted.error()), nullptr);
  EXPECT_THAT(posted.error().message(),
              StartsWith("Guardian recovery request may have been accepted: "));
  auto current = client.CurrentRecovery(ctx);
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(base::As<AmbiguousRecoveryError>(current.error()), nullptr);

  // Two requests for two calls also shows that the unclear POST was not sent again.
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Requests()[0].body, R"({"reason":"manual","generation":"g1"})");
  EXPECT_EQ(Requests()[0].headers.Get("Content-Type"), "application/json");
}

TEST_F(GuardianClientTest, LocalValidationSendsNothing) {
  Listen();
  // The server would accept anything, so the failures below can come only from the client's own
  // checks.
  Answer(200, "{}");
  // The reason is compared with case: "manual" is accepted in the tests above, "Manual" is not.
  auto recovery = client.RequestRecovery(ctx, {.Reason = "Manual"});
  ASSERT_FALSE(recovery.has_value());
  EXPECT_TRUE(base::Is(recovery.error(), errPathRecoveryInvalid));
  auto update = client.Update(ctx, {.TransactionID = "t",
                                    .FromVersion = "v1",
                                    .ToVersion = "v2",
                                    .AssetSHA256 = std::string(64, 'a'),
                                    .PackagePath = "relative.pkg"});
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(base::Is(update.error(), ErrUpdateMetadataInvalid));
  // An IPv6 bypass prefix beside an IPv4 gateway is refused.
  EXPECT_FALSE(client.Migrate(ctx, {.Gateway = "10.0.0.1", .ServerBypass = {"2001:db8::1/128"}})
                   .has_value());
  EXPECT_TRUE(Requests().empty());
}

TEST_F(GuardianClientTest, ServerBodiesAreWrittenInTheirOwnKeyOrder) {
  Listen();
  Answer(200, R"({"servers":[],"current":""})");
  ASSERT_TRUE(client.AddServer(ctx, "hk", "ss://x", ""));
  ASSERT_TRUE(client.SetServersAutoSwitch(ctx, false));
  ASSERT_TRUE(client.NameSingleServer(ctx, "home"));
  // The server count stays on the client's side; the body expected below has no trace of it.
  ASSERT_TRUE(client.ProbeServers(ctx, 3));
  ASSERT_TRUE(client.RemoveServer(ctx, "hk"));
  // ReplaceServer hands back only success or failure, so a 200 is enough whatever its body holds.
  Answer(200, "not json at all");
  EXPECT_TRUE(client.ReplaceServer(ctx, "hk", "ss://y", "ss://u"));
  std::vector<std::string> bodies;
  for (const auto& r : Requests()) bodies.push_back(r.body);
  // Compared as exact text, which pins the key order of each action and the empty "name" or "udp"
  // that is sent rather than left out.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"action":"add","link":"ss://x","name":"hk","udp":""})",
                        R"({"action":"auto_switch","name":"","enabled":false})",
                        R"({"action":"name_single","name":"","new_name":"home"})",
                        R"({"action":"probe","name":""})", R"({"action":"remove","name":"hk"})",
                        R"({"action":"replace","link":"ss://y","name":"hk","udp":"ss://u"})"}));
}

TEST_F(GuardianClientTest, RawSendsCompactJSONInItsOwnOrderAndLogsNameTheirPath) {
  Listen();
  Answer(200, "{\"ok\": true}\n");
  // Compacting drops the blanks between tokens but keeps the one inside "b c", and "z" stays ahead
  // of "a". The reply is not compacted: its inner blank stays and only the newline after the value
  // goes.
  auto raw = client.Raw(ctx, "POST", "/v1/fleet?x=1", R"({ "z": 1, "a": "b c" })");
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(*raw, "{\"ok\": true}");
  EXPECT_EQ(Requests().back().body, R"({"z":1,"a":"b c"})");
  EXPECT_EQ(Requests().back().Target(), "/v1/fleet?x=1");
  EXPECT_FALSE(client.Raw(ctx, "POST", "/v1/fleet", "{oops").has_value());

  Answer(404, R"({"error":"no such log"})");
  auto logs = client.Logs(ctx, 50);
  ASSERT_FALSE(logs.has_value());
  // The message names the path without its query, although the request carried lines=50.
  EXPECT_EQ(logs.error().message(), "Guardian /v1/logs returned 404: no such log");
  EXPECT_EQ(Requests().back().Target(), "/v1/logs?lines=50");
}

TEST_F(GuardianClientTest, AnOverallTimeOutOfTheCallerBoundsTheRequest) {
  Listen();
  answer = [](const base::Context& request_ctx, const base::http::Request&) {
    request_ctx.Wait(1s);
    return base::http::JsonResponse(200, "{}");
  };
  // The handler takes up to 1 s and the client allows 200 ms, so the client must give up first.
  // The connection was made, hence a time-out and not UnavailableError. The 3 s limit below is
  // loose to allow for a slow machine.
  Client quick(socket, 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto status = quick.GetStatus(ctx);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), base::http::ErrTimeout));
  EXPECT_EQ(base::As<UnavailableError>(status.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Whatever the Guardian answers, a typed call and Raw end with one error and the process
// goes on: no reply may nest deep enough to exhaust the stack of a reader or grow large
// enough to exhaust memory.
TEST_F(GuardianClientTest, RepliesBeyondTheReadersBoundsAreRefused) {
  // Wraps a 1 in the given number of levels: two levels of "[" and "]" give [[1]].
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + 1);
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  // A million objects take about 6 MB, below the 16 MiB limit on size, so it is the depth check
  // that must stop them; the 100 MB string is flat and must be stopped by size. The accepted case
  // puts 9,999 arrays inside one object, 10,000 levels in all.
  const struct {
    std::string name;
    std::string body;
    std::string error;  // empty: the reply is read
  } cases[] = {
      {"a million nested arrays", nested(1'000'000, "[", "]"), "exceeded max depth"},
      {"a million nested objects", nested(1'000'000, "{\"a\":", "}"), "exceeded max depth"},
      {"deep nesting then trailing bytes", nested(20'000, "[", "]") + "garbage",
       "exceeded max depth"},
      {"a 100 MB string", "\"" + std::string(100'000'000, 'x') + "\"",
       "reply body exceeds 16777216 bytes"},
      {"nesting at the bound in an unread field",
       R"({"protection_state":"protected","extra":)" + nested(9'999, "[", "]") + "}", ""},
      {"a value then anything", R"({"protection_state":"protected"} [[[)", ""},
  };
  Listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(200, c.body);
    auto status = client.GetStatus(ctx);
    auto raw = client.Raw(ctx, "GET", "/v1/status", std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error().message();
      EXPECT_EQ(status->ProtectionState, "protected");
      EXPECT_TRUE(raw.has_value()) << raw.error().message();
      continue;
    }
    ASSERT_FALSE(status.has_value());
    ASSERT_FALSE(raw.has_value());
    for (const auto& err : {status.error(), raw.error()}) {
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      // An error must not quote the oversized reply, so its message has to stay short.
      EXPECT_LT(err.message().size(), 200u) << err.message().substr(0, 200);
    }
  }
  // The rules' review is re-encoded recursively: at the deepest nesting the reader lets
  // through, that still ends.
  const std::string review = nested(9'999, "[", "]");
  Answer(200, R"({"direct":["a.example"],"review":)" + review + "}");
  auto rules = client.Rules(ctx);
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  // The review is already compact, so re-encoding it must give back the same 19,999 characters.
  EXPECT_EQ(rules->ReviewJSON, review);
}

}  // namespace
}  // namespace trelm::guardianapi
