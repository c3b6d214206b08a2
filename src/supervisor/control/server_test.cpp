/*
 * Drives a control server in process: the tests build requests by hand, pass them to Handle or
 * Admit, and compare the status and JSON that come back. The fixture joins a confirm engine on a
 * manual clock to a fake mutator, whose journal shows which changes were applied or undone and in
 * what order. The server is built on first use, so a test sets its options before its first call
 * or resets the server afterwards. Engine state carries over from call to call within a test, so
 * the order of the requests is part of what is checked.
 */
#include "supervisor/control/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/url.h"
#include "confirm/engine.h"
#include "supervisor/attribution/app_traffic.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Callers are told apart by uid: 0 is root, 501 the configured owner and 777 a user who is
// neither. A request without peer credentials is a fourth kind.
constexpr std::uint32_t kOwner = 501;
constexpr std::uint32_t kOther = 777;
// Given to the server as its own PID, so a shutdown request has to name 4242 to be accepted.
constexpr int kPID = 4242;

// A change whose apply and undo go into the journal; links in `refused` cannot be made and
// links in `broken` fail to apply.
class FakeMutator final : public controlMutator {
 public:
  // A change is entered when it runs, not when it is made, so one that was built and then dropped
  // leaves no trace. Reconnect is entered at once.
  std::vector<std::string> journal;
  // Compared with the whole link. A re-capture has no link, so the word "rehijack" takes its place
  // in both lists.
  std::vector<std::string> refused;
  std::vector<std::string> broken;
  base::Status reconnect = base::Ok();

  base::Result<mutation> SetTransport(const std::string& link) override {
    return Make("transport " + link, link);
  }
  base::Result<mutation> SetServer(const std::string& link, const std::string& udp) override {
    return Make("server " + link + "/" + udp, link);
  }
  base::Result<mutation> Rehijack() override { return Make("rehijack", "rehijack"); }
  base::Status Reconnect() override {
    journal.push_back("reconnect");
    return reconnect;
  }

 private:
  // A refused link fails here and gives no mutation at all, while a broken one gives a mutation
  // that fails once it is applied. Tests need both, because the first never gets as far as an
  // armed change and the second has to be rolled back.
  base::Result<mutation> Make(const std::string& name, const std::string& link) {
    if (std::ranges::count(refused, link) > 0) {
      return base::Fail(base::Error("cannot use " + link));
    }
    // Decided now and captured by value, so editing `broken` later does not alter a change that
    // was already made.
    const bool fails = std::ranges::count(broken, link) > 0;
    // Both functions keep `this` to reach the journal, so the mutator has to outlive the changes
    // it makes. The name is copied, since the argument is gone by the time they run.
    return mutation{
        .apply =
            [this, name, fails]() -> base::Status {
              // Written before the failure is returned, so a failed apply is in the journal too.
              journal.push_back("apply " + name);
              if (fails) return base::Fail(base::Error(name + " never became healthy"));
              return base::Ok();
            },
        .undo =
            [this, name] {
              journal.push_back("undo " + name);
              return base::Ok();
            },
    };
  }
};

// The body is kept parsed, so comparisons do not depend on key order or spacing.
struct Reply {
  int status = 0;
  nlohmann::json body;
};

class ControlServerTest : public ::testing::Test {
 protected:
  // Shutdown and Reload go through `this` when they are called, so a test can change `reload`
  // while the server is already running.
  ControlServerTest() {
    options.Engine = engine;
    options.Mutator = mutator;
    options.OwnerUID = kOwner;
    options.Shutdown = [this] { ++shutdowns; };
    options.Reload = [this] { return reload; };
  }

  // Builds the server at the first call, with the options as they are then. A test that changes
  // them later calls server.reset() first, as the admission test does.
  controlServer& Server() {
    if (!server) server.emplace(options, [] { return stats::Report{}; }, kPID);
    return *server;
  }

  // Makes a request as the given uid, root by default; nullopt leaves the peer unset. The target
  // is split at its first question mark, so "/v0/apps?window=short" becomes the path "/v0/apps"
  // and the query "window=short".
  base::http::Response Raw(std::string method, std::string target, std::string body = {},
                           std::optional<std::uint32_t> uid = 0) {
    base::http::Request request;
    request.method = std::move(method);
    const auto question = target.find('?');
    // Without a question mark, find returns npos and substr takes the whole target as the path.
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.raw_query = target.substr(question + 1);
    request.body = std::move(body);
    if (uid) request.peer = base::PeerCredentials{.uid = *uid, .gid = 0, .pid = 1};
    return Server().Handle(base::Context::Background(), request);
  }

  // Raw plus two steps: it expects a JSON content type and parses the body. Tests that need the
  // response itself, such as its after_reply, use Raw.
  Reply Call(std::string method, std::string target, std::string body = {},
             std::optional<std::uint32_t> uid = 0) {
    base::http::Response response = Raw(std::move(method), std::move(target), std::move(body), uid);
    EXPECT_EQ(response.headers.Get("Content-Type"), "application/json");
    Reply reply{.status = response.status};
    // With exceptions turned off, a body that is not JSON becomes a discarded value, so the test's
    // body comparison fails instead of the parser throwing.
    reply.body = nlohmann::json::parse(response.body, nullptr, false);
    return reply;
  }

  // Declared before the engine, which is given its address: members are built in this order and
  // destroyed in reverse. No test here moves the clock, so an armed change does not reach the end
  // of its 240-second window.
  base::ManualClock clock;
  std::shared_ptr<confirm::Engine> engine =
      std::make_shared<confirm::Engine>(confirm::Engine::Options{.window = 240s, .clock = &clock});
  std::shared_ptr<FakeMutator> mutator = std::make_shared<FakeMutator>();
  controlServeOptions options;
  // Declared after the engine, mutator and options, so it is destroyed before them.
  std::optional<controlServer> server;
  int shutdowns = 0;
  base::Status reload = base::Ok();
};

// Builds the whole error body, with `state` present only when one is given. Since tests compare
// complete objects, a reply that carries an unexpected state fails, as does one that lacks an
// expected state.
nlohmann::json Failure(std::string_view error, std::string_view state = {}) {
  nlohmann::json body = {{"status", "error"}, {"error", error}};
  if (!state.empty()) body["state"] = state;
  return body;
}

// Method first, then the gate: every route refuses other methods and other callers.
TEST_F(ControlServerTest, MethodsAndGates) {
  // A uid of nullopt means no peer credentials, and an empty error means that only the status is
  // checked.
  struct Case {
    std::string method, path;
    std::optional<std::uint32_t> uid;
    int status;
    std::string error;
  };
  // There are two gates with different texts. Changing the transport or server and shutting down
  // take root alone; the other gated routes let the owner in as well.
  const std::string root = "this command needs root (sudo)";
  const std::string root_or_owner = "this command needs root or the owner";
  // The GET on /v0/shutdown by another user fixes the order: it breaks both rules and has to
  // answer 405, not 403. Status and capabilities answer even a caller without credentials.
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
    // No case sends a body, so a refusal cannot depend on the input.
    const Reply reply = Call(c.method, c.path, {}, c.uid);
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, Failure(c.error));
    }
  }
  // Raw is used because Call would also demand a JSON content type. A trailing slash makes a
  // different path, which has no route.
  EXPECT_EQ(Raw("GET", "/v0/nosuch").status, 404);
  EXPECT_EQ(Raw("GET", "/v0/status/").status, 404);
}

TEST_F(ControlServerTest, WithoutAnOwnerOnlyRootPassesTheOwnerGate) {
  // An owner uid of 0 means that no owner is set, so 501 is refused like other users while uid 0
  // still passes as root.
  options.OwnerUID = 0;
  EXPECT_EQ(Call("POST", "/v0/reload", {}, kOwner).status, 403);
  EXPECT_EQ(Call("POST", "/v0/reload", {}, 0).status, 200);
}

// Takes one engine through idle, armed, committed, armed again and reverted. Each step relies on
// the state left by the one before, so the calls cannot be reordered.
TEST_F(ControlServerTest, ArmedChangeCommitAndRollback) {
  // With nothing armed, commit and rollback fail and report the state they found: idle here,
  // committed or reverted further down.
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "idle"));
  EXPECT_EQ(Call("POST", "/v0/rollback").body, Failure("nothing to rollback", "idle"));

  Reply armed = Call("POST", "/v0/transport", R"({"link":"ss://a"})");
  EXPECT_EQ(armed.status, 200);
  EXPECT_EQ(armed.body, nlohmann::json({{"status", "armed"}, {"state", "armed"}}));

  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v0/transport", R"({"link":"ss://b"})"},
           {"/v0/server", R"({"link":"ss://b","udp":""})"},
           {"/v0/rehijack", ""}}) {
    Reply second = Call("POST", path, body);
    EXPECT_EQ(second.status, 409) << path;
    EXPECT_EQ(second.body,
              Failure("there is already a change waiting to be confirmed", "armed"));
  }

  // The owner may confirm a change that only root could arm.
  Reply committed = Call("POST", "/v0/commit", {}, kOwner);
  EXPECT_EQ(committed.body, nlohmann::json({{"status", "committed"}, {"state", "committed"}}));
  EXPECT_EQ(Call("POST", "/v0/commit").body, Failure("nothing to commit", "committed"));

  // A committed change does not block the next one. The assertion stops the test here if nothing
  // was armed, since the rollback below would then mean nothing.
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  Reply reverted = Call("POST", "/v0/rollback");
  EXPECT_EQ(reverted.body, nlohmann::json({{"status", "reverted"}, {"state", "reverted"}}));
  EXPECT_EQ(Call("POST", "/v0/rollback").body, Failure("nothing to rollback", "reverted"));
  // The committed transport has no undo entry; only the re-capture that was rolled back has one.
  EXPECT_THAT(mutator->journal,
              ElementsAre("apply transport ss://a", "apply rehijack", "undo rehijack"));
}

// Covers three failures in turn: input without a usable link, a link the mutator refuses, and a
// change that fails while being applied.
TEST_F(ControlServerTest, ChangesThatCannotBeMade) {
  // Empty text, broken JSON, an empty link, a missing link and an array all get the same answer;
  // there is no separate error for a body that does not parse.
  for (const std::string_view body : {"", "{", R"({"link":""})", R"({"udp":"x"})", "[]"}) {
    EXPECT_EQ(Call("POST", "/v0/server", std::string(body)).body, Failure("the link is missing"))
        << body;
    EXPECT_EQ(Call("POST", "/v0/transport", std::string(body)).status, 400) << body;
  }
  // The expected reply has no state, because the change is turned down before the engine takes it
  // on.
  mutator->refused = {"ss://bad"};
  EXPECT_EQ(Call("POST", "/v0/transport", R"({"link":"ss://bad"})").body,
            Failure("cannot use ss://bad"));

  // An apply that fails is rolled back by the engine; the reply says so with the state.
  mutator->broken = {"ss://dead"};
  // The unknown key "extra" is ignored: the request still gets as far as apply.
  Reply failed = Call("POST", "/v0/transport", R"({"link":"ss://dead","extra":1})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["state"], "reverted");
  // Matched as a part of the text, which leaves room for what the engine adds about the rollback.
  EXPECT_THAT(failed.body["error"].get<std::string>(),
              ::testing::HasSubstr("transport ss://dead never became healthy"));
  EXPECT_EQ(engine->state(), confirm::State::kReverted);
}

// The refresh result decides the shape of the change: true adds a re-capture to the server switch,
// false leaves the switch on its own, and an error refuses it before anything runs.
TEST_F(ControlServerTest, ServerSwitchRefreshesTheBypassAndComposesTheRecapture) {
  std::vector<std::vector<std::string>> refreshed;
  base::Result<bool> refresh_result = true;
  // Reads refresh_result by reference, so each part of the test can pick a new answer without
  // rebuilding the server.
  options.RefreshBypass = [&](const std::vector<std::string>& links) {
    refreshed.push_back(links);
    return refresh_result;
  };
  ASSERT_EQ(Call("POST", "/v0/server", R"({"link":"ss://b","udp":"ss://u"})").status, 200);
  ASSERT_EQ(Call("POST", "/v0/rollback").status, 200);
  // There is one entry although a rollback followed, so undoing the switch does not refresh the
  // bypass again.
  EXPECT_THAT(refreshed, ElementsAre(ElementsAre("ss://b", "ss://u")));
  // Routes first on the way in, server first on the way out.
  EXPECT_THAT(mutator->journal, ElementsAre("apply rehijack", "apply server ss://b/ss://u",
                                            "undo server ss://b/ss://u", "undo rehijack"));

  // Cleared so that the next check sees only its own changes.
  mutator->journal.clear();
  refresh_result = false;
  ASSERT_EQ(Call("POST", "/v0/server", R"({"link":"ss://c"})").status, 200);
  // With no UDP link the list has one element, not a second empty one.
  EXPECT_THAT(refreshed.back(), ElementsAre("ss://c"));
  EXPECT_THAT(mutator->journal, ElementsAre("apply server ss://c/"));
  // Leaves nothing armed, so the refusal below comes from the refresh and not from a change still
  // waiting.
  ASSERT_EQ(Call("POST", "/v0/commit").status, 200);

  mutator->journal.clear();
  refresh_result = base::Fail(base::Error("no address for ss://d"));
  EXPECT_EQ(Call("POST", "/v0/server", R"({"link":"ss://d"})").body,
            Failure("refreshing the bypass failed, so the switch was refused: no address for ss://d"));
  // The failed refresh comes before any apply, so the journal stays empty and the engine keeps the
  // state of the last commit.
  EXPECT_THAT(mutator->journal, IsEmpty());
  EXPECT_EQ(engine->state(), confirm::State::kCommitted);
}

// Neither route arms a change: each replies with a state word of its own, and its errors carry no
// state.
TEST_F(ControlServerTest, ReconnectAndReload) {
  EXPECT_EQ(Call("POST", "/v0/reconnect").body,
            nlohmann::json({{"status", "ok"}, {"state", "reconnected"}}));
  // The fake returns this field at the time of the call, so the same server now sees a failure.
  mutator->reconnect = base::Fail(base::Error("main transport never became healthy"));
  EXPECT_EQ(Call("POST", "/v0/reconnect").body, Failure("main transport never became healthy"));

  EXPECT_EQ(Call("POST", "/v0/reload").body,
            nlohmann::json({{"status", "ok"}, {"state", "reloaded"}}));
  // The error text of the reload function has to reach the caller unchanged.
  reload = base::Fail(base::Error("open /etc/trelm/config.yaml: no such file or directory"));
  Reply failed = Call("POST", "/v0/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Failure("open /etc/trelm/config.yaml: no such file or directory"));
}

// A missing service answers 501 after the gate and before the input is read.
TEST_F(ControlServerTest, MissingServices) {
  // This also drops the engine, mutator and owner, and it has to come before the first call builds
  // the server. The calls run as root, so they pass the gates without an owner.
  options = {};
  // The window "short" is bad input once the service exists, yet here it gets 501, which shows
  // that the service is looked for first.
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
  // The PID matches kPID, so both checks pass and the absent shutdown function is what remains to
  // report.
  EXPECT_EQ(Call("POST", "/v0/shutdown", R"({"expected_pid":4242})").body,
            Failure("cooperative shutdown unavailable"));
  // Without a runtime function every field is zero or empty.
  Reply runtime = Call("GET", "/v0/runtime");
  EXPECT_EQ(runtime.body["pid"], 0);
  EXPECT_TRUE(runtime.body["server_bypass"].is_null());
  // Uses contains because operator[] would add a missing key as null.
  EXPECT_FALSE(runtime.body.contains("server_host"));
}

TEST_F(ControlServerTest, ShutdownChecksThePIDAndRunsOnce) {
  // A missing, zero or negative PID is a 400, and so is "4242" as text, which is not converted to
  // a number. A well-formed PID that is not ours, such as 99, is a 409 naming both.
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
  // In the first pass the count is still 0 when the reply is made and becomes 1 in after_reply.
  // The second pass gets the same reply, but its after_reply has to leave the count at 1.
  for (int i = 0; i < 2; ++i) {
    // Raw keeps after_reply, which Call would drop with the rest of the response.
    base::http::Response reply = Raw("POST", "/v0/shutdown", R"({"expected_pid":4242})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json({{"status", "ok"}, {"state", "shutting_down"}}));
    EXPECT_EQ(shutdowns, i == 0 ? 0 : 1) << "the shutdown waits for the reply";
    // Ends the test before an empty function could be called.
    ASSERT_TRUE(reply.after_reply);
    reply.after_reply();
  }
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(ControlServerTest, StatusCarriesTheEngineStateAndCapabilities) {
  // The status follows the engine from request to request: the same server says idle before the
  // re-capture and armed after it.
  EXPECT_EQ(Call("GET", "/v0/status").body["mutation_state"], "idle");
  ASSERT_EQ(Call("POST", "/v0/rehijack").status, 200);
  EXPECT_EQ(Call("GET", "/v0/status").body["mutation_state"], "armed");
  EXPECT_EQ(Call("GET", "/v0/capabilities").body, nlohmann::json({{"safe_reconnect", true}}));
}

// A dialer that refuses every connection.
class RefusingDialer final : public hostnet::ContextDialer {
 public:
  base::Result<std::unique_ptr<hostnet::Conn>> DialContext(const base::Context&, std::string_view,
                                                           std::string_view address) const override {
    dialed.push_back(std::string(address));
    return base::Fail(base::Error("connect: connection refused"));
  }
  // Mutable because DialContext is const; it records the addresses in the order they were dialed.
  mutable std::vector<std::string> dialed;
};

// What the socket decides from a request's head, before any byte of its body: the same
// refusals as the routes, then each route's body limit and its reply to a longer body.
TEST_F(ControlServerTest, AdmissionRefusesAndLimitsBeforeTheBody) {
  struct Case {
    std::string method, path;
    std::optional<std::uint32_t> uid;
    int refusal;             // 0: admitted
    std::size_t limit;       // when admitted
    int too_large_status;    // when admitted
    std::string too_large;   // its error
  };
  // The answer to an overlong body on routes that have no answer of their own for it.
  const std::string none = "the request body is too large";
  // A limit of 0 admits the head but leaves no room for a body. Probe and blob-via answer a long
  // body with 501 in this table because neither service is set yet; the end of the test sets both
  // and expects another error.
  const std::vector<Case> cases = {
      {"POST", "/v0/status", kOther, 405, 0, 0, ""},
      {"POST", "/v0/nosuch", kOther, 404, 0, 0, ""},
      {"POST", "/v0/blob-via", kOther, 403, 0, 0, ""},
      {"POST", "/v0/shutdown", kOwner, 403, 0, 0, ""},
      {"POST", "/v0/transport", std::nullopt, 403, 0, 0, ""},
      {"GET", "/v0/status", kOther, 0, 0, 413, none},
      {"GET", "/v0/explain", kOwner, 0, 0, 413, none},
      {"POST", "/v0/commit", kOwner, 0, 0, 413, none},
      {"POST", "/v0/reload", 0, 0, 0, 413, none},
      {"POST", "/v0/transport", 0, 0, kLinkBodyLimit, 413, none},
      {"POST", "/v0/server", 0, 0, kLinkBodyLimit, 413, none},
      {"POST", "/v0/path-recovery", kOwner, 0, kSmallBodyLimit, 413, none},
      {"POST", "/v0/shutdown", 0, 0, kSmallBodyLimit, 413, none},
      {"POST", "/v0/probe", kOwner, 0, kProbeBodyLimit, 501, "probe unavailable"},
      {"POST", "/v0/blob-via", kOwner, 0, kBlobViaBodyLimit, 501, "blob_via_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only the head is filled in, since admission has to be settled without the body.
    base::http::Request head;
    head.method = c.method;
    head.path = c.path;
    if (c.uid) head.peer = base::PeerCredentials{.uid = *c.uid, .gid = 0, .pid = 1};
    const base::http::Admission admission = Server().Admit(head);
    if (c.refusal != 0) {
      // Guards the dereference on the next line. A failure ends the whole test, not just this
      // case.
      ASSERT_TRUE(admission.refusal);
      EXPECT_EQ(admission.refusal->status, c.refusal);
      // A refused request has no body limit to check; the remaining fields of its case are
      // fillers.
      continue;
    }
    ASSERT_FALSE(admission.refusal);
    EXPECT_EQ(admission.max_body_bytes, c.limit);
    ASSERT_TRUE(admission.too_large);
    EXPECT_EQ(admission.too_large->status, c.too_large_status);
    EXPECT_EQ(nlohmann::json::parse(admission.too_large->body), Failure(c.too_large));
  }

  // With the services present, a long probe or relay body is their own bad request.
  options.ProbeDial = std::make_shared<RefusingDialer>();
  // Only Admit is called from here on, so this function does not run; that it is set is enough to
  // change the answer.
  options.BlobVia = [](const base::Context&, std::string_view, controlAccess&) {
    return base::http::Response{};
  };
  // The loop above already built a server without these services, so it is dropped and Server()
  // builds another.
  server.reset();
  base::http::Request head;
  head.method = "POST";
  head.peer = base::PeerCredentials{.uid = 0, .gid = 0, .pid = 1};
  head.path = "/v0/probe";
  EXPECT_EQ(nlohmann::json::parse(Server().Admit(head).too_large->body), Failure("bad request"));
  head.path = "/v0/blob-via";
  EXPECT_EQ(nlohmann::json::parse(Server().Admit(head).too_large->body),
            Failure("blob_via_bad_request"));
}

TEST_F(ControlServerTest, ProbeBodies) {
  auto dialer = std::make_shared<RefusingDialer>();
  options.ProbeDial = dialer;
  // Blank text, broken JSON, an array and a port given as text are all one error. None may reach
  // the dialer, which the address list at the end confirms.
  for (const std::string& body : {std::string(5000, ' '), std::string("{"), std::string("[1]"),
                                 std::string(R"({"host":"a","port":"x"})")}) {
    EXPECT_EQ(Call("POST", "/v0/probe", body).body, Failure("bad request")) << body.size();
  }
  Reply reply = Call("POST", "/v0/probe", R"({"host":"192.0.2.1","port":8443})", kOwner);
  // A refused connection is a finding, not a failed request, so the status is 200 and `reachable`
  // is false.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["host"], "192.0.2.1");
  EXPECT_EQ(reply.body["reachable"], false);
  // Host and port are joined into one address, and it is dialed once.
  EXPECT_THAT(dialer->dialed, ElementsAre("192.0.2.1:8443"));
}

// The route parses the target once, explains it twice, first for TCP and then for UDP, and hands
// both outcomes to the reply function.
TEST_F(ControlServerTest, ExplainAsksForTCPThenUDP) {
  std::vector<bool> asked;
  options.Explain = controlExplain{
      .explain =
          [&](const route::Meta& meta) {
            asked.push_back(meta.UDP);
            return dialer::Outcome{.Domain = meta.Domain, .UDP = meta.UDP};
          },
      .parse =
          [](std::string_view target) -> base::Result<route::Meta> {
            // Blank targets are turned down here, and this text has to come back as the reply's
            // error.
            if (target.find_first_not_of(' ') == std::string_view::npos) {
              return base::Fail(base::Error("explain target is required"));
            }
            return route::Meta{.Domain = std::string(target), .Port = 443};
          },
      .reply =
          [](std::string_view target, const dialer::Outcome& tcp, const dialer::Outcome& udp,
             const stats::Report&) {
            base::json::Object out;
            // Writes each outcome's UDP flag under its own name, so swapped arguments would show:
            // tcp must be false and udp true.
            out.Add("target", target).Add("tcp", tcp.UDP).Add("udp", udp.UDP);
            return out;
          },
  };
  // A plus sign in a query stands for a space, so parse receives a blank target.
  EXPECT_EQ(Call("GET", "/v0/explain?target=+").body, Failure("explain target is required"));
  // Escaped for the query; the reply shows that the target was decoded before it was parsed.
  Reply reply = Call("GET", "/v0/explain?target=" + base::QueryEscape("a b.example"));
  EXPECT_EQ(reply.body, nlohmann::json({{"target", "a b.example"}, {"tcp", false}, {"udp", true}}));
  // Two entries in all, so the blank target was refused before anything was explained.
  EXPECT_THAT(asked, ElementsAre(false, true));
}

// The limit is inclusive: one byte more is refused before the function runs, and exactly the limit
// is passed on. That is why `seen` ends with a single size.
TEST_F(ControlServerTest, BlobViaGetsBodiesUpToItsLimit) {
  std::vector<std::size_t> seen;
  options.BlobVia = [&](const base::Context&, std::string_view body, controlAccess& control) {
    seen.push_back(body.size());
    // Nothing has been armed in this test, so the access object has to say so.
    EXPECT_FALSE(control.ChangeArmed());
    return base::http::JsonResponse(200, R"({"status":200})");
  };
  EXPECT_EQ(Call("POST", "/v0/blob-via", std::string(kBlobViaBodyLimit + 1, 'x')).body,
            Failure("blob_via_bad_request"));
  EXPECT_EQ(Call("POST", "/v0/blob-via", std::string(kBlobViaBodyLimit, 'x'), kOwner).body,
            nlohmann::json({{"status", 200}}));
  EXPECT_THAT(seen, ElementsAre(kBlobViaBodyLimit));
}

// A recoverer that fails while `fail` is set; it remembers the last request.
class FakeRecoverer final : public pathRecoverer {
 public:
  bool fail = false;
  PathRecoveryRequest last;
  // On failure the stage goes out through failedAt and the error through the result. On success
  // the snapshot is empty, so the state and generation a test finds in the reply were filled in
  // around this call.
  base::Result<PathRecoverySnapshot> RecoverPath(const base::Context&,
                                                 const PathRecoveryRequest& request,
                                                 const recoveryProgress&,
                                                 PathRecoverySnapshot& failedAt) override {
    // Kept before the outcome is decided, so failed requests are remembered too.
    last = request;
    if (!fail) return PathRecoverySnapshot{};
    failedAt.Stage = std::string(kStageVerify);
    return base::Fail(base::Error("main transport is unhealthy"));
  }
};

TEST_F(ControlServerTest, PathRecoveryAlwaysAnswersWithASnapshot) {
  FakeRecoverer recoverer;
  options.Recoverer = std::make_shared<pathRecoveryOperation>(recoverer, clock);
  // Anyone may read the snapshot, even before a first recovery, when it is idle with an empty id;
  // starting one takes root or the owner.
  Reply fresh = Call("GET", "/v0/path-recovery", {}, kOther);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["state"], "idle");
  EXPECT_EQ(fresh.body["recovery_id"], "");

  // These refusals use up no recovery number: the two accepted requests below are the first and
  // second, and the later one is "recovery-2".
  for (const std::string& body : {std::string(), std::string(R"({"reason":""})"),
                                  std::string(R"({"generation":"g"})")}) {
    EXPECT_EQ(Call("POST", "/v0/path-recovery", body).body, Failure("reason is required"));
  }
  Reply done = Call("POST", "/v0/path-recovery", R"({"reason":"wifi","generation":"g7"})", kOwner);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body["state"], "succeeded");
  EXPECT_EQ(done.body["generation"], "g7");
  EXPECT_EQ(recoverer.last.Reason, "wifi");

  recoverer.fail = true;
  // Unlike other failures, this one answers 500 with the snapshot as its body, so the caller sees
  // the blocked state and the id.
  Reply failed = Call("POST", "/v0/path-recovery", R"({"reason":"wifi"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["state"], "blocked");
  EXPECT_EQ(failed.body["recovery_id"], "recovery-2");
  // The last outcome is kept, so a later read returns the same body that the failed request got.
  EXPECT_EQ(Call("GET", "/v0/path-recovery").body, failed.body);
}

// A port-owner source that knows no sockets.
class NoOwners final : public AppSource {
 public:
  base::Result<appattr::OwnersByPort> OwnersByPort() const override { return {}; }
};

TEST_F(ControlServerTest, AppsWindows) {
  auto traffic = std::make_shared<AppTraffic>(std::make_shared<NoOwners>(), clock, 0ns);
  options.AppTraffic = traffic;
  // The service is present now, so the window is checked and "short" gets an input error.
  EXPECT_EQ(Call("GET", "/v0/apps?window=short").body, Failure("window must be empty or long"));

  // Without a window the reply covers 60 seconds; "long" below makes it 600.
  Reply plain = Call("GET", "/v0/apps?subscribe=true");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body["subscribed"], false) << "only subscribe=1 subscribes";
  EXPECT_EQ(plain.body["window_seconds"], 60);

  Reply subscribed = Call("GET", "/v0/apps?subscribe=1&window=long", {}, kOwner);
  EXPECT_EQ(subscribed.body["subscribed"], true);
  EXPECT_EQ(subscribed.body["window_seconds"], 600);
  EXPECT_TRUE(subscribed.body.contains("report"));
  // Having app traffic is enough for /v0/apps but not for the fan-out route, which needs a counter
  // of its own.
  EXPECT_EQ(Call("GET", "/v0/apps/fanout").status, 501) << "no fan-out counter attached";
}

}  // namespace
}  // namespace trelm::supervisor::detail
