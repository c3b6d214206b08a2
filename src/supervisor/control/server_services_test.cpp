/*
 * Checks the routes that hand their work to a service from the options: probe, explain, the blob
 * relay, path recovery and app traffic, along with admission by head and refusals during a stop.
 * Each test puts a fake into the options before the server is built, then sends requests through
 * the fixture. The fakes record what they are given, so a test can show that a refused request did
 * not reach its service as well as what the reply said.
 */
#include "supervisor/control/server_test_fixture.h"

namespace trelm::supervisor::detail::controltest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fails each dial and keeps the address it was asked for, so a probe can be tested without a
// network. The list is mutable because DialContext is const.
class RefusingDialer final : public hostnet::ContextDialer {
 public:
  base::Result<std::unique_ptr<hostnet::Conn>> DialContext(const base::Context&, std::string_view,
                                                           std::string_view address) const override {
    dialed.push_back(std::string(address));
    return base::Fail(base::Error("connect: connection refused"));
  }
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
  // The reply for routes without one of their own. A limit of zero goes with it: such a route
  // takes no body, so a single byte is already too much.
  const std::string none = "the request body is too large";
  // The refusals come first and leave the later columns unused. The default options hold no probe
  // or relay, so a body that is too long for those two gets the same 501 as a short one would, and
  // not 413.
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
    base::http::Request head;
    head.method = c.method;
    head.path = c.path;
    // Without a UID the head carries no peer at all, which must fail the root gate of the
    // transport route.
    if (c.uid) head.peer = base::PeerCredentials{.uid = *c.uid, .gid = 0, .pid = 1};
    const base::http::Admission admission = Server().Admit(head);
    if (c.refusal != 0) {
      ASSERT_TRUE(admission.refusal);
      EXPECT_EQ(admission.refusal->status, c.refusal);
      continue;
    }
    ASSERT_FALSE(admission.refusal);
    EXPECT_EQ(admission.max_body_bytes, c.limit);
    // The reply to a longer body is ready at admission, so the socket can send it without reading
    // the body or calling the route's handler.
    ASSERT_TRUE(admission.too_large);
    EXPECT_EQ(admission.too_large->status, c.too_large_status);
    EXPECT_EQ(nlohmann::json::parse(admission.too_large->body), Failure(c.too_large));
  }

  // With the services present, a long probe or relay body is their own bad request.
  options.ProbeDial = std::make_shared<RefusingDialer>();
  options.BlobVia = [](const base::Context&, std::string_view, controlAccess&) {
    return base::http::Response{};
  };
  // The cases above built a server without these services, and it keeps its own copy of the
  // options. Without the reset the two checks below would still see 501 replies.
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
  // The 5000 spaces are over the limit of 4096 bytes; the others are cut off, not an object, and a
  // port given as a string. All four get one error, and the single address in the dialer's list at
  // the end shows that none of them led to a dial.
  for (const std::string& body : {std::string(5000, ' '), std::string("{"), std::string("[1]"),
                                 std::string(R"({"host":"a","port":"x"})")}) {
    EXPECT_EQ(Call("POST", "/v0/probe", body).body, Failure("bad request")) << body.size();
  }
  Reply reply = Call("POST", "/v0/probe", R"({"host":"192.0.2.1","port":8443})", kOwner);
  // A refused connection is a result of the probe and not a failure of the request, so the status
  // is 200 with `reachable` false.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["host"], "192.0.2.1");
  EXPECT_EQ(reply.body["reachable"], false);
  EXPECT_THAT(dialer->dialed, ElementsAre("192.0.2.1:8443"));
}

TEST_F(ControlServerTest, ExplainAsksForTCPThenUDP) {
  std::vector<bool> asked;
  options.Explain = controlExplain{
      .explain =
          [&](const route::Meta& meta) {
            // Records the protocol of each lookup: false for TCP, true for UDP.
            asked.push_back(meta.UDP);
            return dialer::Outcome{.Domain = meta.Domain, .UDP = meta.UDP};
          },
      .parse =
          [](std::string_view target) -> base::Result<route::Meta> {
            if (target.find_first_not_of(' ') == std::string_view::npos) {
              return base::Fail(base::Error("explain target is required"));
            }
            return route::Meta{.Domain = std::string(target), .Port = 443};
          },
      .reply =
          [](std::string_view target, const dialer::Outcome& tcp, const dialer::Outcome& udp,
             const stats::Report&) {
            base::json::Object out;
            // Both fields show the UDP flag of the outcome they were given, so the expected false
            // and true would change places if the route passed the two outcomes in the wrong
            // order.
            out.Add("target", target).Add("tcp", tcp.UDP).Add("udp", udp.UDP);
            return out;
          },
  };
  // A plus sign in a query stands for a space, so the parser gets a blank target. The refusal
  // comes before any lookup: `asked` holds just the two entries of the next request.
  EXPECT_EQ(Call("GET", "/v0/explain?target=+").body, Failure("explain target is required"));
  Reply reply = Call("GET", "/v0/explain?target=" + base::QueryEscape("a b.example"));
  EXPECT_EQ(reply.body, nlohmann::json({{"target", "a b.example"}, {"tcp", false}, {"udp", true}}));
  EXPECT_THAT(asked, ElementsAre(false, true));
}

TEST_F(ControlServerTest, BlobViaGetsBodiesUpToItsLimit) {
  std::vector<std::size_t> seen;
  options.BlobVia = [&](const base::Context&, std::string_view body, controlAccess& control) {
    seen.push_back(body.size());
    // The relay is handed access to the guard's state and can ask for it from inside its handler;
    // no change was made here, so none is armed.
    EXPECT_FALSE(control.ChangeArmed());
    return base::http::JsonResponse(200, R"({"status":200})");
  };
  // The limit is 4194304 bytes. One byte more is refused and the exact size is accepted; `seen`
  // has one entry, so the longer body did not reach the relay.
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
  // Stays empty until a recovery is run, which lets a test tell that a request was refused before
  // it got here.
  PathRecoveryRequest last;
  base::Result<PathRecoverySnapshot> RecoverPath(const base::Context&,
                                                 const PathRecoveryRequest& request,
                                                 const recoveryProgress&,
                                                 PathRecoverySnapshot& failedAt) override {
    last = request;
    if (!fail) return PathRecoverySnapshot{};
    // The result holds either a snapshot or an error, so the stage at which a recovery failed goes
    // back through this parameter.
    failedAt.Stage = std::string(kStageVerify);
    return base::Fail(base::Error("main transport is unhealthy"));
  }
};

TEST_F(ControlServerTest, PathRecoveryAlwaysAnswersWithASnapshot) {
  FakeRecoverer recoverer;
  options.Recoverer = std::make_shared<pathRecoveryOperation>(recoverer, clock);
  // Any local user may read the recovery state. Before the first run it is idle with an empty ID,
  // not an error.
  Reply fresh = Call("GET", "/v0/path-recovery", {}, kOther);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["state"], "idle");
  EXPECT_EQ(fresh.body["recovery_id"], "");

  // The reason is required and the generation is optional: the third body has only a generation
  // and is refused, while the failing request further down has only a reason and runs.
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
  Reply failed = Call("POST", "/v0/path-recovery", R"({"reason":"wifi"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["state"], "blocked");
  // The second run gets number 2: the successful one before it took the first, and the three
  // requests refused for want of a reason took none.
  EXPECT_EQ(failed.body["recovery_id"], "recovery-2");
  // The failed run's snapshot is kept, so a client that missed the reply can still read the same
  // body later.
  EXPECT_EQ(Call("GET", "/v0/path-recovery").body, failed.body);
}

// Once the stop has begun, a request that could change the routes is refused before it
// touches anything; reads and a transport swap (which changes no route) still answer.
TEST_F(ControlServerTest, OnceTheStopHasBegunNoRequestChangesTheRoutes) {
  FakeRecoverer recoverer;
  options.Recoverer = std::make_shared<pathRecoveryOperation>(recoverer, clock);
  int refreshes = 0;
  options.RefreshBypass = [&](const std::vector<std::string>&) -> base::Result<bool> {
    ++refreshes;
    return true;
  };
  int relays = 0;
  options.BlobVia = [&](const base::Context&, std::string_view, controlAccess&) {
    ++relays;
    return base::http::JsonResponse(200, "{}");
  };
  mutator->stopping = true;
  const std::string stopping =
      "trelm is stopping and restoring the routes; route changes are no longer accepted";
  struct Case {
    std::string path, body, error;
  };
  // The bodies are valid, so the 503 can come only from the stop and not from the input. The relay
  // answers with an error code of its own where the others share one sentence.
  const std::vector<Case> cases = {
      {"/v0/rehijack", "", stopping},
      {"/v0/server", R"({"link":"ss://b"})", stopping},
      {"/v0/path-recovery", R"({"reason":"wifi"})", stopping},
      {"/v0/blob-via", "{}", "blob_via_stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply reply = Call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, Failure(c.error));
  }
  EXPECT_THAT(mutator->journal, IsEmpty());
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(relays, 0);
  // A recovery that had run would have left "wifi" here. With the journal and both counters empty
  // too, each request was refused before its first effect.
  EXPECT_EQ(recoverer.last.Reason, "");
  EXPECT_EQ(Call("GET", "/v0/status").status, 200);
  EXPECT_EQ(Call("POST", "/v0/transport", R"({"link":"ss://a"})").status, 200);
}

// A change whose apply meets the stop's restore (the gate refuses it) is refused the same way.
TEST_F(ControlServerTest, AChangeThatMeetsTheRestoreIsRefusedAsStopping) {
  // This mutator lets the request past the early check and refuses it during the apply. The guard
  // is therefore involved, and the reply has the same 503 and text as an early refusal but adds
  // the reverted state and its cause.
  options.Mutator = std::make_shared<StoppedMutator>();
  const Reply reply = Call("POST", "/v0/rehijack");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            Failure("trelm is stopping and restoring the routes; route changes are no longer "
                    "accepted",
                    "reverted", "apply_failed"));
}

// A port-owner source that knows no sockets.
class NoOwners final : public AppSource {
 public:
  base::Result<appattr::OwnersByPort> OwnersByPort() const override { return {}; }
};

TEST_F(ControlServerTest, AppsWindows) {
  auto traffic = std::make_shared<AppTraffic>(std::make_shared<NoOwners>(), clock, 0ns);
  options.AppTraffic = traffic;
  EXPECT_EQ(Call("GET", "/v0/apps?window=short").body, Failure("window must be empty or long"));

  // A value other than 1 is not an error: the request is answered as a plain read over the default
  // window of 60 seconds.
  Reply plain = Call("GET", "/v0/apps?subscribe=true");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body["subscribed"], false) << "only subscribe=1 subscribes";
  EXPECT_EQ(plain.body["window_seconds"], 60);

  // The two parameters are independent, and the long window covers 600 seconds.
  Reply subscribed = Call("GET", "/v0/apps?subscribe=1&window=long", {}, kOwner);
  EXPECT_EQ(subscribed.body["subscribed"], true);
  EXPECT_EQ(subscribed.body["window_seconds"], 600);
  EXPECT_TRUE(subscribed.body.contains("report"));
  // Fan-out counting is a service of its own: having app traffic in the options does not make it
  // available.
  EXPECT_EQ(Call("GET", "/v0/apps/fanout").status, 501) << "no fan-out counter attached";
}


}  // namespace
}  // namespace trelm::supervisor::detail::controltest
