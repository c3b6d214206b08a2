/*
 * Sends requests to the control server through the fixture and checks the reply, the guard's state
 * and the mutator's journal of what was applied or undone. Call gives the status with the body
 * parsed as JSON, Raw the response itself with its hook for after the reply; without a user ID
 * both pass the root gate. The server keeps its own copy of the options, so a test sets them
 * before its first request or resets the server afterwards. State in the mutator, the clock and
 * variables captured by reference can change between requests.
 */
#include "supervisor/control/server_test_fixture.h"

namespace trelm::supervisor::detail::controltest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Method first, then the gate: every route refuses other methods and other callers.
TEST_F(ControlServerTest, MethodsAndGates) {
  // An empty `error` means that only the status is checked, and a `uid` of nullopt is a peer whose
  // credentials are unknown, which must fail both gates.
  struct Case {
    std::string method, path;
    std::optional<std::uint32_t> uid;
    int status;
    std::string error;
  };
  // The two texts tell which gate refused. The owner passes the wider one but gets the root-only
  // text on transport, server and shutdown.
  const std::string root = "this command needs root (sudo)";
  const std::string root_or_owner = "this command needs root or the owner";
  // The GET of shutdown by another user pins the order: that caller would fail the root gate too,
  // yet gets 405 and not 403. HEAD is not taken as GET. The two reloads at the end show that the
  // owner's gate lets in both the owner and root.
  const std::vector<Case> cases = {
      {"HEAD", "/v0/status", 0, 405, "method not allowed"},
      {"POST", "/v0/status", 0, 405, "method not allowed"},
      {"POST", "/v0/runtime", 0, 405, "method not allowed"},
      {"GET", "/v0/commit", 0, 405, "method not allowed"},
      {"GET", "/v0/shutdown", kOther, 405, "method not allowed"},
      {"DELETE", "/v0/path-recovery", 0, 405, "method not allowed"},
      {"POST", "/v0/apps", 0, 405, "method not allowed"},
      {"GET", "/v0/status", kOther, 200, ""},
      {"GET", "/v0/status", std::nullopt, 200, ""},
      {"GET", "/v0/capabilities", std::nullopt, 200, ""},
      {"POST", "/v0/commit", kOther, 403, root_or_owner},
      {"POST", "/v0/commit", std::nullopt, 403, root_or_owner},
      {"POST", "/v0/rollback", kOther, 403, root_or_owner},
      {"POST", "/v0/reconnect", kOther, 403, root_or_owner},
      {"POST", "/v0/reload", kOther, 403, root_or_owner},
      {"POST", "/v0/rehijack", kOther, 403, root_or_owner},
      {"POST", "/v0/path-recovery", kOther, 403, root_or_owner},
      {"GET", "/v0/apps", kOther, 403, root_or_owner},
      {"GET", "/v0/apps/fanout", kOther, 403, root_or_owner},
      {"GET", "/v0/explain", kOther, 403, root_or_owner},
      {"POST", "/v0/probe", kOther, 403, root_or_owner},
      {"POST", "/v0/blob-via", kOther, 403, root_or_owner},
      {"POST", "/v0/transport", kOwner, 403, root},
      {"POST", "/v0/server", kOwner, 403, root},
      {"POST", "/v0/shutdown", kOwner, 403, root},
      {"POST", "/v0/shutdown", std::nullopt, 403, root},
      {"POST", "/v0/reload", kOwner, 200, ""},
      {"POST", "/v0/reload", 0, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Reply reply = Call(c.method, c.path, {}, c.uid);
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, Failure(c.error));
    }
  }
  // Paths match exactly: a trailing slash makes "/v0/status/" an unknown path, not another
  // spelling of the status route.
  EXPECT_EQ(Raw("GET", "/v0/nosuch").status, 404);
  EXPECT_EQ(Raw("GET", "/v0/status/").status, 404);
}

// An owner UID of zero means that none is recorded. The gate then must not fall back to letting in
// an ordinary user: the UID that passed elsewhere as the owner gets 403 here, and root still gets
// 200.
TEST_F(ControlServerTest, WithoutAnOwnerOnlyRootPassesTheOwnerGate) {
  options.OwnerUID = 0;
  EXPECT_EQ(Call("POST", "/v0/reload", {}, kOwner).status, 403);
  EXPECT_EQ(Call("POST", "/v0/reload", {}, 0).status, 200);
}

// Walks the guard from idle to armed, committed, armed again and reverted. The second argument of
// Failure is the state the reply must carry and the third is the cause of a reversion, so each
// refusal also shows where the guard stands.
TEST_F(ControlServerTest, ArmedChangeCommitAndRollback) {
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "idle"));
  EXPECT_EQ(Call("POST", "/v0/rollback").body, Failure("nothing to rollback", "idle"));

  Reply armed = Call("POST", "/v0/transport", R"({"link":"ss://a"})");
  EXPECT_EQ(armed.status, 200);
  EXPECT_EQ(armed.body, nlohmann::json({{"status", "armed"}, {"state", "armed"}}));

  // Each route that arms a change is tried while one is waiting. The 409 must come before anything
  // is applied, as a second change would leave it unclear what a commit or rollback settles; the
  // journal at the end shows no trace of these three.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v0/transport", R"({"link":"ss://b"})"},
           {"/v0/server", R"({"link":"ss://b","udp":""})"},
           {"/v0/rehijack", ""}}) {
    Reply second = Call("POST", path, body);
    EXPECT_EQ(second.status, 409) << path;
    EXPECT_EQ(second.body,
              Failure("there is already a change waiting to be confirmed", "armed"));
  }

  // The owner may confirm a transport change although only root could arm it, since commit has the
  // wider gate.
  Reply committed = Call("POST", "/v0/commit", {}, kOwner);
  EXPECT_EQ(committed.body, nlohmann::json({{"status", "committed"}, {"state", "committed"}}));
  // A commit with nothing armed leaves the state alone, so the refusal still reports "committed"
  // from the change before.
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "committed"));

  // A settled change does not block the next: after a commit the guard can be armed again at once.
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  Reply reverted = Call("POST", "/v0/rollback");
  EXPECT_EQ(reverted.body, nlohmann::json({{"status", "reverted"},
                                           {"state", "reverted"},
                                           {"reverted_by", "rollback"}}));
  // The failed second rollback repeats the cause, because the guard stays in the reverted state
  // until another change is made.
  EXPECT_EQ(Call("POST", "/v0/rollback").body,
            Failure("nothing to rollback", "reverted", "rollback"));
  // The commit adds no entry, since it only keeps what was already applied. The one undo belongs
  // to the rehijack, so the rollback did not reach back to the committed transport.
  EXPECT_THAT(mutator->journal,
              ElementsAre("apply transport ss://a", "apply rehijack", "undo rehijack"));
}

// The guard says why its last change was undone: the window passed, someone rolled it back,
// or the change failed as it was applied (and so never took effect).
TEST_F(ControlServerTest, AReversionSaysWhatUndidTheChange) {
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  // The window is 240 seconds. At 239 the tick must leave the change armed, so the commit after it
  // still succeeds.
  clock.Advance(239s);
  engine->Tick();
  EXPECT_EQ(Call("POST", "/v0/commit").status, 200) << "still inside the window";

  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  // Exactly 240 seconds is already too late: the tick undoes the change and names "deadman" as the
  // cause. The count starts at this second arming, not at the first one, which was committed.
  clock.Advance(240s);
  engine->Tick();
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "reverted", "deadman"));

  // A link in `broken` is accepted but fails as it is applied. The reply to the change names the
  // cause itself, and a later commit finds the same cause in the guard.
  mutator->broken = {"ss://dead"};
  EXPECT_EQ(Call("POST", "/v0/transport", R"({"link":"ss://dead"})").body["reverted_by"],
            "apply_failed");
  EXPECT_EQ(Call("POST", "/v0/commit").body,
            Failure("nothing to commit", "reverted", "apply_failed"));

  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  EXPECT_EQ(Call("POST", "/v0/rollback").body["reverted_by"], "rollback");
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "reverted", "rollback"));
  // The guard was last reverted by a rollback. The whole body is compared, so a cause left over
  // from that would fail the check on the commit.
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  EXPECT_EQ(Call("POST", "/v0/commit").body,
            nlohmann::json({{"status", "committed"}, {"state", "committed"}}))
      << "no cause outside the reverted state";
}

// A change whose client hung up while it waited for the control lock is not made: the client
// has reported it failed. Its admission asks the server to drop it unread as well.
TEST_F(ControlServerTest, AChangeWhoseClientLeftIsNotMade) {
  // The context is cancelled before any request is made, so the outcome does not depend on timing.
  auto [gone, hang_up] = base::WithCancel(base::Context::Background());
  hang_up();
  // The request is built by hand to pass the cancelled context to Handle. Its peer is root, so a
  // refusal cannot come from the gate.
  const auto as_gone = [&](std::string path, std::string body) {
    base::http::Request request;
    request.method = "POST";
    request.path = std::move(path);
    request.body = std::move(body);
    request.peer = base::PeerCredentials{.uid = 0, .gid = 0, .pid = 1};
    EXPECT_TRUE(Server().Admit(request).needs_client) << request.path;
    return Server().Handle(gone, request).status;
  };
  EXPECT_EQ(as_gone("/v0/transport", R"({"link":"ss://a"})"), 503);
  EXPECT_EQ(as_gone("/v0/rehijack", ""), 503);
  // Status 503 alone would not prove that nothing happened; the idle state and the empty journal
  // do.
  EXPECT_EQ(engine->state(), confirm::State::kIdle);
  EXPECT_THAT(mutator->journal, IsEmpty());
  // Commit and rollback need an armed change, or they would be refused for having nothing to
  // settle. This one is made with a live client and must still be armed after both abandoned
  // requests, so that a client that is present can decide on it.
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  EXPECT_EQ(as_gone("/v0/commit", ""), 503);
  EXPECT_EQ(as_gone("/v0/rollback", ""), 503);
  EXPECT_EQ(engine->state(), confirm::State::kArmed);
  // A read changes nothing, so its admission does not ask for the client to stay. The status route
  // is open to anyone, so the request needs no peer.
  base::http::Request look;
  look.path = "/v0/status";
  EXPECT_FALSE(Server().Admit(look).needs_client);
}

// A change can fail at three points: its body gives no link, the link is refused before anything
// is armed, or the apply fails. Only the last moves the guard, so only its reply carries a state.
TEST_F(ControlServerTest, ChangesThatCannotBeMade) {
  // Empty, cut off, with an empty link, without a link, and not an object: the server route gives
  // all five the same error, so a body that does not parse is not told apart from one that lacks
  // its link.
  for (const std::string_view body : {"", "{", R"({"link":""})", R"({"udp":"x"})", "[]"}) {
    EXPECT_EQ(Call("POST", "/v0/server", std::string(body)).body, Failure("the link is missing"))
        << body;
    EXPECT_EQ(Call("POST", "/v0/transport", std::string(body)).status, 400) << body;
  }
  // A link in `refused` is turned down before the guard takes part, so the expected error has no
  // state beside it.
  mutator->refused = {"ss://bad"};
  EXPECT_EQ(Call("POST", "/v0/transport", R"({"link":"ss://bad"})").body,
            Failure("cannot use ss://bad"));

  // An apply that fails is rolled back by the engine; the reply says so with the state.
  mutator->broken = {"ss://dead"};
  // The unknown field "extra" is ignored: the request gets as far as the apply and fails there
  // with 500, not with 400 for its input.
  Reply failed = Call("POST", "/v0/transport", R"({"link":"ss://dead","extra":1})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["state"], "reverted");
  EXPECT_THAT(failed.body["error"].get<std::string>(),
              ::testing::HasSubstr("transport ss://dead never became healthy"));
  EXPECT_EQ(engine->state(), confirm::State::kReverted);
}

// The bypass is refreshed before the server is switched, and the result decides what is armed.
// True puts a recapture of the routes ahead of the switch as one change, false arms the switch
// alone, and an error refuses the request.
TEST_F(ControlServerTest, ServerSwitchRefreshesTheBypassAndComposesTheRecapture) {
  std::vector<std::vector<std::string>> refreshed;
  // Captured by reference, so the later assignments reach the server that was built at the first
  // request.
  base::Result<bool> refresh_result = true;
  options.RefreshBypass = [&](const std::vector<std::string>& links) {
    refreshed.push_back(links);
    return refresh_result;
  };
  ASSERT_EQ(Call("POST", "/v0/server", R"({"link":"ss://b","udp":"ss://u"})").status, 200);
  ASSERT_EQ(Call("POST", "/v0/rollback").status, 200);
  // One refresh for the switch, with the main link and then the UDP link. The rollback adds no
  // second one.
  EXPECT_THAT(refreshed, ElementsAre(ElementsAre("ss://b", "ss://u")));
  // Routes first on the way in, server first on the way out.
  EXPECT_THAT(mutator->journal, ElementsAre("apply rehijack", "apply server ss://b/ss://u",
                                            "undo server ss://b/ss://u", "undo rehijack"));

  mutator->journal.clear();
  // Without a "udp" field the refresh gets one link, not an empty second one, and the journal
  // entry ends in a bare slash because its UDP part is empty.
  refresh_result = false;
  ASSERT_EQ(Call("POST", "/v0/server", R"({"link":"ss://c"})").status, 200);
  EXPECT_THAT(refreshed.back(), ElementsAre("ss://c"));
  EXPECT_THAT(mutator->journal, ElementsAre("apply server ss://c/"));
  // Settles the switch; left armed, it would make the next request fail with 409 before its
  // refresh could be tested.
  ASSERT_EQ(Call("POST", "/v0/commit").status, 200);

  mutator->journal.clear();
  // A failed refresh stops the request before anything is armed: the journal stays empty and the
  // guard still shows the commit of the previous switch.
  refresh_result = base::Fail(base::Error("no address for ss://d"));
  EXPECT_EQ(Call("POST", "/v0/server", R"({"link":"ss://d"})").body,
            Failure("refreshing the bypass failed, so the switch was refused: no address for ss://d"));
  EXPECT_THAT(mutator->journal, IsEmpty());
  EXPECT_EQ(engine->state(), confirm::State::kCommitted);
}

// Neither request arms a change: "reconnected" and "reloaded" name what was done and are not
// states of the guard. A failure passes on the service's own error text, without a state.
TEST_F(ControlServerTest, ReconnectAndReload) {
  EXPECT_EQ(Call("POST", "/v0/reconnect").body,
            nlohmann::json({{"status", "ok"}, {"state", "reconnected"}}));
  mutator->reconnect = base::Fail(base::Error("main transport never became healthy"));
  EXPECT_EQ(Call("POST", "/v0/reconnect").body, Failure("main transport never became healthy"));

  EXPECT_EQ(Call("POST", "/v0/reload").body,
            nlohmann::json({{"status", "ok"}, {"state", "reloaded"}}));
  reload = base::Fail(base::Error("open /etc/trelm/config.yaml: no such file or directory"));
  Reply failed = Call("POST", "/v0/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Failure("open /etc/trelm/config.yaml: no such file or directory"));
}

// A missing service answers 501 after the gate and before the input is read.
TEST_F(ControlServerTest, MissingServices) {
  // Empties the options before the first request, so the server is built with no services at all.
  options = {};
  // The window "short" is one that the apps route refuses when it has its service, so the 501 here
  // shows that the query was not looked at.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "/v0/reload", "reload is not available"},
      {"GET", "/v0/path-recovery", "path recovery unavailable"},
      {"POST", "/v0/path-recovery", "path recovery unavailable"},
      {"GET", "/v0/apps?window=short", "app attribution unavailable"},
      {"GET", "/v0/apps/fanout", "app fanout counting unavailable"},
      {"GET", "/v0/explain", "explain unavailable"},
      {"POST", "/v0/probe", "probe unavailable"},
      {"POST", "/v0/blob-via", "blob_via_unavailable"},
  };
  for (const auto& [method, target, error] : cases) {
    Reply reply = Call(method, target);
    EXPECT_EQ(reply.status, 501) << target;
    EXPECT_EQ(reply.body, Failure(error)) << target;
  }
  // Shutdown checks its input and the PID first.
  EXPECT_EQ(Call("POST", "/v0/shutdown", "{}").status, 400);
  // The PID 4242 is the Core's, so this request passes both checks and only then meets the missing
  // service, while the empty object stops at 400.
  EXPECT_EQ(Call("POST", "/v0/shutdown", R"({"expected_pid":4242})").body,
            Failure("cooperative shutdown unavailable"));
  // Without a runtime function every field is zero or empty.
  Reply runtime = Call("GET", "/v0/runtime");
  // The PID in this reply comes from the runtime function, not from the one the server was built
  // with, which the shutdown check above matched as 4242. An empty bypass list is written as null,
  // while an empty host is left out.
  EXPECT_EQ(runtime.body["pid"], 0);
  EXPECT_TRUE(runtime.body["server_bypass"].is_null());
  EXPECT_FALSE(runtime.body.contains("server_host"));
}

TEST_F(ControlServerTest, ShutdownChecksThePIDAndRunsOnce) {
  // Zero, a negative number and a string all count as no PID, even the string "4242" with the
  // right digits. Only a positive number is compared with the Core's PID, and 99 gives 409 because
  // the request is well formed but meant for another process.
  const std::vector<std::pair<std::string, Reply>> refusals = {
      {"", {400, Failure("expected_pid is required")}},
      {R"({"expected_pid":0})", {400, Failure("expected_pid is required")}},
      {R"({"expected_pid":-5})", {400, Failure("expected_pid is required")}},
      {R"({"expected_pid":"4242"})", {400, Failure("expected_pid is required")}},
      {R"({"expected_pid":99})", {409, Failure("expected PID 99 does not match Core PID 4242")}},
  };
  for (const auto& [body, want] : refusals) {
    Reply reply = Call("POST", "/v0/shutdown", body);
    EXPECT_EQ(reply.status, want.status) << body;
    EXPECT_EQ(reply.body, want.body) << body;
  }
  // Raw is needed to reach the hook that runs after the reply. In the first round the count is 0
  // until the hook is called. In the second the reply and its hook are the same, but the count is
  // 1 before and after, so a repeated request succeeds without stopping the Core twice.
  for (int i = 0; i < 2; ++i) {
    base::http::Response reply = Raw("POST", "/v0/shutdown", R"({"expected_pid":4242})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json({{"status", "ok"}, {"state", "shutting_down"}}));
    EXPECT_EQ(shutdowns, i == 0 ? 0 : 1) << "the shutdown waits for the reply";
    ASSERT_TRUE(reply.after_reply);
    reply.after_reply();
  }
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(ControlServerTest, StatusCarriesTheEngineStateAndCapabilities) {
  // The reporter fills the report without a mutation state; the server adds it from the guard on
  // each request, so it follows the rehijack at once.
  EXPECT_EQ(Call("GET", "/v0/status").body["mutation_state"], "idle");
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  EXPECT_EQ(Call("GET", "/v0/status").body["mutation_state"], "armed");
  EXPECT_EQ(Call("GET", "/v0/capabilities").body, nlohmann::json({{"safe_reconnect", true}}));
}

// Sorted, as the parsed body keeps them.
std::vector<std::string> Keys(const nlohmann::json& object) {
  // Only the names are collected, so the tests below compare which fields a peer sees and not
  // their values. The comparison is by position, so the expected lists must be sorted too.
  std::vector<std::string> keys;
  for (const auto& [key, unused] : object.items()) keys.push_back(key);
  return keys;
}

// Root and the owner read the whole status and runtime state; any other local user, or a
// peer the kernel did not name, only the facts the Guardian's status shows everybody: no
// server, transport, loopback port, file or warning.
TEST_F(ControlServerTest, OthersReadOnlyThePublicFactsOfStatusAndRuntime) {
  // The private fields get values, because a field that is left out when empty would be absent for
  // everyone and prove nothing about the peer's rights.
  report.Server = "10.77.0.1";
  report.TransportDigest = "digest";
  report.SocksAddr = "127.0.0.1:36075";
  report.Transport = "shadowsocks@10.77.0.1";
  report.Transports = {"shadowsocks@10.77.0.1"};
  report.UDPTransport = "shadowsocks@10.77.0.1";
  report.ConfigPath = "/etc/trelm/config.yaml";
  report.Mode = "proxy";
  report.UDPMode = "relay";
  report.LatencyRecentMS = {12};
  report.Rules = {{.Source = "user_proxy", .Rule = "secret.example", .Attempts = 1}};
  report.Warnings = {{.Name = "connections_bypassing_trelm", .Apps = {"SecretChatApp"}}};
  options.Runtime = [] {
    return coreapi::RuntimeState{.Version = "1.0", .PID = kPID, .TunName = "utun7",
                                 .SocksAddr = "127.0.0.1:36075", .ServerHost = "10.77.0.1",
                                 .TransportDigest = "digest", .ConfigPath = "/etc/trelm/config.yaml",
                                 .ServerBypass = {"10.77.0.1/32"}, .FakeIPCIDR = "198.18.0.0/15",
                                 .DNSUpstream = "10.77.0.53"};
  };
  // These lists are exact: a field newly shown to other users fails the test until it is added
  // here on purpose.
  const std::vector<std::string> public_status = {"bytes_down", "bytes_up", "direct", "latency_ms",
                                                  "latency_recent_ms", "proxy", "tunnel_healthy",
                                                  "udp_mode"};
  const std::vector<std::string> public_runtime = {"dns_listening", "routes_installed", "tun_name",
                                                   "tunnel_healthy", "udp_ready", "udp_required", "version"};
  // The whole lists are taken from root's replies and not written out. The two assertions make
  // sure that those replies do hold private fields; if root's were cut down as well, the cases
  // below would compare one short list with another.
  const std::vector<std::string> whole_runtime = Keys(Call("GET", "/v0/runtime", {}, 0).body);
  ASSERT_THAT(whole_runtime, ::testing::Contains("socks_addr"));
  const std::vector<std::string> whole_status = Keys(Call("GET", "/v0/status", {}, 0).body);
  ASSERT_THAT(whole_status, ::testing::Contains("server"));

  struct Case {
    std::string peer;
    std::optional<std::uint32_t> uid;
    std::uint32_t owner;
    bool whole;
  };
  // The last case uses the UID that is the owner in the second one. With no owner recorded it must
  // see only the public fields.
  for (const Case& c : std::vector<Case>{{"root", 0, kOwner, true},
                                         {"the owner", kOwner, kOwner, true},
                                         {"another user", kOther, kOwner, false},
                                         {"an unnamed peer", std::nullopt, kOwner, false},
                                         {"a user when no owner is recorded", kOwner, 0, false}}) {
    SCOPED_TRACE(c.peer);
    options.OwnerUID = c.owner;
    // The running server holds the old owner in its copy of the options. Dropping it makes the
    // next call build one with this case's owner.
    server.reset();
    EXPECT_EQ(Keys(Call("GET", "/v0/status", {}, c.uid).body), c.whole ? whole_status : public_status);
    EXPECT_EQ(Keys(Call("GET", "/v0/runtime", {}, c.uid).body),
              c.whole ? whole_runtime : public_runtime);
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail::controltest
