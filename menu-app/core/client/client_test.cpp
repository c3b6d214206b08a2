#include "core/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/client/testing/guardian_standin.h"

namespace trelm::menu {
namespace {

using E = GuardianEndpoint;
using testing::GuardianStandin;

// One endpoint value with everything that must be derived from it. An unset body means the request
// has none, which differs from the "{}" some POST rows expect; the timeout is in seconds.
struct EndpointCase {
  GuardianEndpoint endpoint;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  double timeout;
  int expected_status;
};

// Bodies are compared as exact text, so the order of the members counts as well as their values.
// Some endpoints have several rows to show which members vanish: an app of "" is left out just
// like an unset one, and force appears only when true.
std::vector<EndpointCase> EveryEndpoint() {
  // In the first Explain row the space becomes %20, the slash %2F and the two UTF-8 bytes of é
  // become %C3%A9, while the brackets and colon stay; the lone byte ff of the second is not UTF-8,
  // so its target is empty. The larger StatusWatch generation is the highest 64-bit unsigned
  // value, which a signed conversion would print as -1.
  return {
      {E::ChangeRule{.action = "add", .kind = "direct", .pattern = "example.com"}, "POST",
       "/v1/rules", R"({"action":"add","kind":"direct","pattern":"example.com"})", 5, 200},
      {E::ChangeRule{.action = "add", .kind = "proxy", .pattern = "a.b", .force = true, .app = "Safari"},
       "POST", "/v1/rules",
       R"({"action":"add","kind":"proxy","pattern":"a.b","force":true,"app":"Safari"})", 5, 200},
      {E::ChangeRule{.action = "remove", .kind = "direct", .pattern = "x", .app = ""}, "POST",
       "/v1/rules", R"({"action":"remove","kind":"direct","pattern":"x"})", 5, 200},
      {E::ChangeRuleGroup{.action = "enable", .group = "china"}, "POST", "/v1/rules",
       R"({"action":"enable","group":"china"})", 5, 200},
      {E::SwitchServer{.name = "tokyo"}, "POST", "/v1/servers", R"({"name":"tokyo"})", 100, 200},
      {E::AddServer{.name = "", .link = "ss://x", .udp = ""}, "POST", "/v1/servers",
       R"({"action":"add","link":"ss://x"})", 5, 200},
      {E::AddServer{.name = "n", .link = "ss://x", .udp = "hy2://u"}, "POST", "/v1/servers",
       R"({"action":"add","link":"ss://x","name":"n","udp":"hy2://u"})", 5, 200},
      {E::RemoveServer{.name = "n"}, "POST", "/v1/servers", R"({"action":"remove","name":"n"})", 5,
       200},
      {E::ReplaceServer{.name = "n", .link = "ss://y", .udp = "", .clearUDP = true}, "POST",
       "/v1/servers", R"({"action":"replace","name":"n","link":"ss://y","clear_udp":true})", 5, 200},
      {E::ReplaceServer{.name = "n", .link = "ss://y", .udp = "hy2://u"}, "POST", "/v1/servers",
       R"({"action":"replace","name":"n","link":"ss://y","udp":"hy2://u"})", 5, 200},
      {E::RenameServer{.name = "a", .newName = "b"}, "POST", "/v1/servers",
       R"({"action":"rename","name":"a","new_name":"b"})", 5, 200},
      {E::SetServersAutoSwitch{.enabled = false}, "POST", "/v1/servers",
       R"({"action":"auto_switch","enabled":false})", 5, 200},
      {E::StatusWatch{.generation = 0}, "GET", "/v1/status?wait=0", {}, 40, 200},
      {E::StatusWatch{.generation = 18446744073709551615ULL}, "GET",
       "/v1/status?wait=18446744073709551615", {}, 40, 200},
      {E::Explain{.target = "a b/c.d-e_f:[1]é"}, "GET",
       "/v1/explain?target=a%20b%2Fc.d-e_f:[1]%C3%A9", {}, 5, 200},
      {E::Explain{.target = "bad\xff"}, "GET", "/v1/explain?target=", {}, 5, 200},
      {E::Logs{.lines = -3}, "GET", "/v1/logs?lines=-3", {}, 5, 200},
      {E::Fleet{.request = {.action = "status"}}, "POST", "/v1/fleet", R"({"action":"status"})", 240,
       200},
      {E::Fleet{.request = {.action = "report",
                            .name = "r1",
                            .device = "d",
                            .deviceName = "Mac",
                            .refresh = true,
                            .report = base::json::RawJson::Of(R"({ "note": "x" })").value()}},
       "POST", "/v1/fleet",
       R"({"action":"report","name":"r1","device":"d","device_name":"Mac","refresh":true,"report":{"note":"x"}})",
       240, 200},
      {E::RequestRecovery{}, "POST", "/v1/recoveries", R"({"reason":"manual"})", 5, 202},
      {E::CurrentRecovery{}, "GET", "/v1/recoveries/current", {}, 5, 200},
      {E::TurnOn{}, "POST", "/v1/up", "{}", 75, 200},
      {E::TurnOff{}, "POST", "/v1/down", "{}", 75, 200},
      {E::Status{}, "GET", "/v1/status", {}, 5, 200},
      {E::UpdateCheck{}, "GET", "/v1/update-check", {}, 30, 200},
      {E::ListRules{}, "GET", "/v1/rules", {}, 5, 200},
      {E::ListServers{}, "GET", "/v1/servers", {}, 5, 200},
      {E::ProbeServers{}, "POST", "/v1/servers", R"({"action":"probe"})", 60, 200},
      {E::AppTraffic{}, "GET", "/v1/apps", {}, 5, 200},
      {E::AppTrafficAppsWindow{}, "GET", "/v1/apps?window=long", {}, 5, 200},
      {E::AppSockets{}, "GET", "/v1/apps/sockets", {}, 5, 200},
      {E::Doctor{}, "GET", "/v1/doctor", {}, 20, 200},
  };
}

TEST(GuardianEndpointTest, EveryCaseHasItsMethodPathBodyTimeoutAndStatus) {
  // One flag for each alternative of the variant, found by its index.
  std::vector<bool> seen(std::variant_size_v<E::Case>, false);
  for (const auto& c : EveryEndpoint()) {
    const std::size_t index = c.endpoint.value.index();
    seen[index] = true;
    EXPECT_EQ(guardianRequestParts(c.endpoint),
              (GuardianRequestParts{.method = c.method, .path = c.path, .body = c.body}))
        << "case " << index;
    EXPECT_EQ(guardianTimeout(c.endpoint), c.timeout) << "case " << index;
    EXPECT_EQ(guardianExpectedStatus(c.endpoint), c.expected_status) << "case " << index;
  }
  // An alternative added to the variant without a row in the table fails here.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "case " << i << " untested";
}

// A client whose clock stands still at 1000 s and whose connection goes to `standin`; the
// deadline it hands the connection is recorded.
GuardianClient StillClient(const GuardianStandin& standin, double* handed_deadline) {
  GuardianClient client = GuardianClient::atSocket(standin.path());
  // With the clock fixed, the deadline is exactly 1000 plus the timeout, so a 5 second request
  // must give 1005.
  client.clock = [] { return 1000.0; };
  // The init-capture copies the present connector before the assignment replaces it, so the
  // wrapper calls the real one and not itself. The pointer is kept as it is: the double must live
  // as long as the client is used.
  client.connectSocket = [inner = client.connectSocket, handed_deadline](const GuardianDeadline& d) {
    *handed_deadline = d.deadline;
    return inner(d);
  };
  return client;
}

TEST(GuardianExchangeTest, EveryEndpointSendsItsRequestAndTakesOnlyItsExpectedStatus) {
  for (const auto& c : EveryEndpoint()) {
    const std::size_t index = c.endpoint.value.index();
    // Both statuses go to every endpoint, so 200 is tried as a refusal of the recovery request and
    // 202 as a refusal of the others.
    for (int answered : {200, 202}) {
      GuardianStandin standin(GuardianStandin::Reply(GuardianStandin::JsonReply(answered, "{}")));
      double deadline = 0;
      const GuardianClient client = StillClient(standin, &deadline);
      const auto body = client.performRaw(c.endpoint);
      EXPECT_EQ(deadline, 1000.0 + c.timeout) << "case " << index;
      if (answered == c.expected_status) {
        EXPECT_EQ(body, std::string("{}")) << "case " << index;
      } else {
        // The body "{}" has no "code" member, so the refusal carries the status alone.
        EXPECT_EQ(body, GuardianFailure(GuardianClientError::status(answered, std::nullopt)))
            << "case " << index;
      }
      const auto requests = standin.requests();
      // Asserted, not just expected, because the next check indexes the first request.
      ASSERT_EQ(requests.size(), 1u) << "case " << index;
      EXPECT_EQ(requests[0], serializeGuardianRequest(guardianRequestParts(c.endpoint)))
          << "case " << index;
    }
  }
}

TEST(GuardianExchangeTest, RecoveryRequestTakesA202SnapshotAndRefusesA200) {
  const std::string snapshot =
      R"({"recovery_id":"r7","state":"accepted","stage":"queued","reason":"manual","attempt":1,)"
      R"("started_at":"2026-12-15T01:46:16Z","updated_at":"2026-12-15T01:46:16Z"})";
  GuardianStandin accepted(GuardianStandin::Reply(GuardianStandin::JsonReply(202, snapshot)));
  const auto taken = GuardianClient::atSocket(accepted.path())
                         .perform<RecoverySnapshot>(E::RequestRecovery{}, readRecoverySnapshot);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(taken.has_value()) << DebugText(taken.error());
  EXPECT_EQ(taken->recoveryID, "r7");
  EXPECT_EQ(taken->state, "accepted");

  // A 200 is a refusal for this endpoint, so its body is searched for a failure code instead of
  // being read as a snapshot.
  GuardianStandin wrong(GuardianStandin::Reply(
      GuardianStandin::JsonReply(200, R"({"error":"use 202","code":"recovery_route"})")));
  const auto refused = GuardianClient::atSocket(wrong.path())
                           .perform<RecoverySnapshot>(E::RequestRecovery{}, readRecoverySnapshot);
  EXPECT_EQ(refused, GuardianFailure(GuardianClientError::status(200, "recovery_route")));
}

TEST(GuardianExchangeTest, RefusalCarriesItsCodeOnlyWhenTheWholeBodyArrived) {
  const std::string covered = R"({"code":"rules_covered_by_proxy","rule":"a.com","blocked_by":"*.com"})";
  // The head ends just before the length, so each row can append a true or a false one.
  const std::string head = "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: ";
  struct Refusal {
    std::string answer;
    GuardianClientError want;
  };
  // The first two rows send the same complete JSON and differ only in the declared length, which
  // shows that a short body loses its code even when what arrived would parse. The 403 row has an
  // "error" text but no "code", so it gives none either.
  for (const auto& r : std::vector<Refusal>{
           {head + std::to_string(covered.size()) + "\r\n\r\n" + covered,
            GuardianClientError::status(409, "rules_covered_by_proxy")},
           // One byte more declared than sent: the peer closes with the body short.
           {head + std::to_string(covered.size() + 1) + "\r\n\r\n" + covered,
            GuardianClientError::status(409, std::nullopt)},
           {GuardianStandin::JsonReply(403, R"({"error":"not allowed"})"),
            GuardianClientError::status(403, std::nullopt)},
           {GuardianStandin::JsonReply(500, R"({"error":"busy","code":"guardian_busy"})"),
            GuardianClientError::status(500, "guardian_busy")},
       }) {
    GuardianStandin standin(GuardianStandin::Reply(r.answer));
    const auto result = GuardianClient::atSocket(standin.path()).performRaw(
        E::ChangeRule{.action = "add", .kind = "direct", .pattern = "a.com"});
    EXPECT_EQ(result, GuardianFailure(r.want)) << r.answer;
  }
}

TEST(GuardianExchangeTest, BodyTheRecordRefusesIsAnInvalidResponse) {
  // The status is the expected one and the body is well-formed JSON, so the failure can come only
  // from reading it as a status record.
  GuardianStandin standin(
      GuardianStandin::Reply(GuardianStandin::JsonReply(200, R"({"desired":"on","phase":"idle"})")));
  EXPECT_EQ(GuardianClient::atSocket(standin.path()).status(),
            GuardianFailure(GuardianClientError::invalidResponse()));
}

TEST(GuardianExchangeTest, ZeroOverrideFailsAtOnceWithoutWriting) {
  GuardianStandin standin(GuardianStandin::Reply(GuardianStandin::JsonReply(200, "{}")));
  for (double override_timeout : {0.0, -1.0}) {
    GuardianClient client = GuardianClient::atSocket(standin.path());
    client.overrideTimeout = override_timeout;
    // A negative override counts as zero, not as a deadline in the past.
    EXPECT_EQ(client.timeoutFor(E::Status{}), 0);
    EXPECT_EQ(client.performRaw(E::Status{}), GuardianFailure(GuardianClientError::timedOut()));
  }
  EXPECT_TRUE(standin.requests().empty());

  GuardianClient huge;
  huge.overrideTimeout = 1e12;
  // An override above the limit is cut down to it.
  EXPECT_EQ(huge.timeoutFor(E::Status{}), kGuardianLongestTimeout);
  huge.overrideTimeout = 3;
  // Within the limit, the override replaces the endpoint's own time, here 3 seconds in place of
  // 240.
  EXPECT_EQ(huge.timeoutFor(E::Fleet{}), 3);
}

TEST(GuardianExchangeTest, GoodAnswerAfterTheDeadlineIsATimeOut) {
  GuardianStandin standin(GuardianStandin::Reply(GuardianStandin::JsonReply(200, "{}")));
  GuardianClient client = GuardianClient::atSocket(standin.path());
  // Time stands still until the answer has been decoded, then a minute has passed.
  std::atomic<bool> decoded{false};
  // The status request has 5 seconds, so its deadline is 1005; once the reader has run, the clock
  // says 1060 and the finished answer comes too late.
  client.clock = [&] { return decoded ? 1060.0 : 1000.0; };
  const RecordReader<std::string> read = [&](std::string_view body) -> base::Result<std::string> {
    // Set from inside the reader, so time jumps only after the body has arrived in full.
    decoded = true;
    return std::string(body);
  };
  EXPECT_EQ(client.perform<std::string>(E::Status{}, read),
            GuardianFailure(GuardianClientError::timedOut()));
  // Proves the reader ran, so the time-out came from a check made after decoding and not from an
  // earlier step.
  EXPECT_TRUE(decoded);
}

TEST(GuardianExchangeTest, ConnectFailureIsPassedOn) {
  GuardianClient client = GuardianClient::atSocket("/nonexistent/guardian.sock");
  // 2 is ENOENT: there is no socket file at that path.
  EXPECT_EQ(client.performRaw(E::Status{}), GuardianFailure(GuardianClientError::socket(2)));
  // The replaced connector fails with 13, EACCES, and status() must return that same error
  // unchanged.
  client.connectSocket = [](const GuardianDeadline&) {
    return GuardianResult<int>(GuardianFailure(GuardianClientError::socket(13)));
  };
  EXPECT_EQ(client.status(), GuardianFailure(GuardianClientError::socket(13)));
}

TEST(GuardianExchangeTest, DefaultClientGoesToTheFixedSocketPath) {
  EXPECT_EQ(kGuardianSocketPath, "/var/run/trelm/guardian.sock");
  GuardianClient client;
  EXPECT_FALSE(client.overrideTimeout.has_value());
  // Without an override the endpoint's own time applies, 40 seconds for a status watch.
  EXPECT_EQ(client.timeoutFor(E::StatusWatch{}), 40);
}

}  // namespace
}  // namespace trelm::menu
