// "/v1/fleet" as the local API serves it: admission (peer, method, body limit), then the
// endpoint's own checks in their order and the dispatch.
#include "guardian/fleet/fleet_endpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/log.h"
#include "guardian/api/local_api.h"
#include "guardian/fleet/fleet_fixture.h"

namespace trelm::guardian {
namespace {

namespace http = base::http;
// The cases below use 502 as a stranger and 0 as root.
constexpr std::uint32_t kOwner = 501;

// Stands in for the daemon's controller, which LocalAPI needs to be built but the fleet route does
// not depend on for its replies here.
class NoController : public Controller {
 public:
  base::Status Down(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
  base::Status Up(const base::Context&, const ChangeOrigin&) override { return base::Ok(); }
  guardianapi::Status Status() override { return {}; }
};

class FleetRoute : public FleetFixture {
 protected:
  // Built on first use, so that a test can fill options_ before its first Call. The creation takes
  // no lock, so a test with several threads has to call this once before starting them.
  LocalAPI& API() {
    if (!api_) {
      options_.OwnerUID = kOwner;
      options_.ConfigPath = config_path_;
      api_ = std::make_unique<LocalAPI>(std::make_shared<NoController>(), options_, clock_);
    }
    return *api_;
  }

  // Follows the order of a real request: admission sees only the method, path and peer, then the
  // body size is held against the limit that admission returned, and only then is the body handed
  // over and served. Passing nullopt as uid leaves the request without peer credentials.
  http::Response Call(std::string method, std::string body, std::optional<std::uint32_t> uid = kOwner) {
    http::Request request;
    request.method = std::move(method);
    request.path = "/v1/fleet";
    if (uid) request.peer = base::PeerCredentials{.uid = *uid, .gid = 0, .pid = 0};
    http::Admission admission = API().Admit(request);
    if (admission.refusal) return *admission.refusal;
    // The fallback body "x" matches no expected reply, so an admission that brings no answer of
    // its own for large bodies shows up as a failure.
    if (body.size() > admission.max_body_bytes) return admission.too_large.value_or(http::TextResponse(413, "x"));
    request.body = std::move(body);
    return API().Serve(base::Context::Background(), request);
  }

  ConfigEditLock edits_;
  // Members are initialised in declaration order, so edits_ has to stand above the options that
  // take it. api_ comes last and is therefore destroyed first, while both still exist.
  LocalAPIOptions options_{.ConfigEdits = edits_};
  std::unique_ptr<LocalAPI> api_;
};

TEST_F(FleetRoute, ChecksComeInTheirOrder) {
  struct Case {
    const char* what;
    std::string method;
    std::string body;
    std::optional<std::uint32_t> uid;
    int status;
    std::string reply;
  };
  // 2 << 20 is 2097152 bytes of blob, twice the 1 MiB limit.
  const std::string huge = "{\"action\":\"restore\",\"blob\":\"" + std::string(2 << 20, 'A') + "\"}";
  // Several cases break two rules at once to show which check wins: a stranger's GET gets 403, not
  // 405, and an oversized restore gets the same 400 as a body that cannot be parsed. Root passes
  // admission like the owner, so its empty body reaches the parser. Text after the first JSON
  // value is ignored.
  const Case cases[] = {
      {"stranger", "POST", "{\"action\":\"init\"}", 502, 403, "{\"error\":\"fleet requires owner or root peer\"}\n"},
      {"stranger GET", "GET", "", 502, 403, "{\"error\":\"fleet requires owner or root peer\"}\n"},
      {"GET", "GET", "", kOwner, 405, "{\"error\":\"method not allowed\"}\n"},
      {"array", "POST", "[{\"action\":\"status\"}]", kOwner, 400, "{\"code\":\"fleet_bad_request\"}\n"},
      {"empty", "POST", "", 0, 400, "{\"code\":\"fleet_bad_request\"}\n"},
      {"wrong type", "POST", "{\"action\":3}", kOwner, 400, "{\"code\":\"fleet_bad_request\"}\n"},
      {"over 1 MiB", "POST", huge, kOwner, 400, "{\"code\":\"fleet_bad_request\"}\n"},
      {"letter case", "POST", "{\"action\":\"Init\"}", kOwner, 400, "{\"code\":\"fleet_unknown_action\"}\n"},
      {"trailing bytes", "POST", "{\"action\":\"status\"} and more", kOwner, 200, "{\"initialized\":false}\n"},
      {"no issuer", "POST", "{\"action\":\"issue\"}", kOwner, 501, "{\"code\":\"fleet_action_unavailable\"}\n"},
      {"members", "POST", "{\"action\":\"members\"}", kOwner, 501, "{\"code\":\"fleet_action_unavailable\"}\n"},
      {"join", "POST", "{\"action\":\"join\"}", 0, 400, "{\"code\":\"fleet_not_a_code\"}\n"},
      {"no report sender", "POST", "{\"action\":\"report_send\",\"report\":{\"note\":\"n\"}}", kOwner, 501,
       "{\"code\":\"fleet_action_unavailable\"}\n"},
  };
  base::LogCapture log;
  for (const Case& c : cases) {
    // Processor time, not a wall clock: the refusal's cost is what is bounded, not the waits of
    // a machine busy with other tests.
    http::Response reply;
    const auto spent = base::CpuTimeOf([&] { reply = Call(c.method, c.body, c.uid); });
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.reply) << c.what;
    EXPECT_LT(spent, std::chrono::milliseconds(100)) << c.what;
  }
  const auto messages = log.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "guardian_fleet_requested action=\"Init\" uid=501"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "guardian_fleet_requested action=\"join\" uid=0"),
            messages.end());
  // The only init among the cases came from a stranger, and reading the status of a fleet that
  // does not exist must not create its record.
  EXPECT_FALSE(std::filesystem::exists(admin_path_));
}

TEST_F(FleetRoute, NoConfigurationPathMeansNoFleet) {
  options_.OwnerUID = kOwner;
  // Setting api_ here keeps API() from building one with a ConfigPath, so the endpoint sees an
  // empty path.
  api_ = std::make_unique<LocalAPI>(std::make_shared<NoController>(), options_, clock_);
  http::Response reply = Call("POST", "{\"action\":\"status\"}");
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, "{\"error\":\"fleet unavailable: no config path\"}\n");
}

TEST_F(FleetRoute, TheStatusDocumentMarksServersThatMissedTheVersion) {
  auto [tokyo, osaka] = InitWithServers();
  auto status = nlohmann::json::parse(Call("POST", "{\"action\":\"status\"}").body);
  EXPECT_EQ(status["initialized"], true);
  EXPECT_FALSE(status["servers"][0].contains("pending"));

  adminState state = State();
  // Raising the version by hand puts the record ahead of a server whose last push is older or
  // unknown.
  state.version = 3;
  Save(state);
  // tokyo was pushed version 3, equal to the record, so it is not pending. osaka has no pushed
  // version at all, so it is pending and shows the code of its last failure.
  savePushStateAt(pushStatePathFor(admin_path_), {.pushed = {{tokyo, 3}}, .last_code = {{osaka, "fleet_push_core_busy"}}});
  status = nlohmann::json::parse(Call("POST", "{\"action\":\"status\"}").body);
  EXPECT_FALSE(status["servers"][0].contains("pending"));
  EXPECT_EQ(status["servers"][1]["pending"], true);
  EXPECT_EQ(status["servers"][1]["pending_code"], "fleet_push_core_busy");
  // osaka is still behind, but with no code on file the key is left out rather than sent empty.
  savePushStateAt(pushStatePathFor(admin_path_), {.pushed = {{tokyo, 3}}});
  status = nlohmann::json::parse(Call("POST", "{\"action\":\"status\"}").body);
  EXPECT_FALSE(status["servers"][1].contains("pending_code"));

  WriteRecordFile("{");
  EXPECT_EQ(Call("POST", "{\"action\":\"status\"}").body, "{\"code\":\"fleet_failed\"}\n");
}

TEST_F(FleetRoute, IssueMapsTheIssuersErrorsAndNamesThePushes) {
  auto [tokyo, osaka] = InitWithServers();
  // One prepared answer per call, taken in order through next: four errors, then one success. The
  // calls below must therefore number exactly five.
  std::vector<base::Result<std::vector<pushOutcome>>> answers;
  answers.push_back(base::Fail(errFleetIssueBusy));
  answers.push_back(base::Fail(errFleetNotProtected));
  answers.push_back(base::Fail(errFleetNotInitialized));
  answers.push_back(base::Fail(base::Error("disk full")));
  answers.push_back(std::vector<pushOutcome>{{.Server = tokyo, .Pushed = 0}, {.Server = "gone", .Err = "x", .Missing = {"A"}}});
  std::size_t next = 0;
  options_.FleetIssue = [&](const base::Context& ctx) {
    // The test sets no deadline of its own, so one found here was added by the endpoint on the way
    // to the issuer.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return answers[next++];
  };
  const char* const want[] = {
      "{\"code\":\"fleet_issue_busy\"}\n",     "{\"code\":\"fleet_not_protected\"}\n",
      "{\"code\":\"fleet_not_initialized\"}\n", "{\"code\":\"fleet_failed\"}\n",
  };
  // The three known errors each keep their own code. "disk full" is not one of them and becomes
  // "fleet_failed", without its text reaching the caller.
  for (const char* body : want) EXPECT_EQ(Call("POST", "{\"action\":\"issue\"}").body, body);
  // The id of tokyo is resolved to its name through the record. "gone" is not in the record, so
  // its entry has no name, and tokyo's entry has no code or missing key because it had no error. A
  // zero pushed count is still written out.
  auto reply = nlohmann::json::parse(Call("POST", "{\"action\":\"issue\"}").body);
  EXPECT_EQ(reply["pushes"], nlohmann::json::parse("[{\"server_id\":\"" + tokyo +
                                                   "\",\"name\":\"tokyo\",\"pushed\":0},"
                                                   "{\"server_id\":\"gone\",\"pushed\":0,\"code\":\"x\","
                                                   "\"missing\":[\"A\"]}]"));
}

TEST_F(FleetRoute, ConcurrentAdministratorActionsAreSerialisedAndNothingIsLost) {
  InitWithServers();
  // Creates the API before the threads below share it.
  API();
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  // Reads the record without any lock while it is being rewritten. Each text it gets must decode,
  // which holds only if a write replaces the file as a whole.
  std::thread reader([&] {
    while (!stop) {
      auto text = base::ReadFile(admin_path_);
      if (text && !decodeAdminState(*text)) ++partial;
    }
  });
  std::vector<std::future<int>> replies;
  for (int i = 0; i < 20; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      // Even numbers add ten different members. Odd numbers send server_add ten times for osaka,
      // which exists already, each with another ssh value, so the server count must stay at two.
      const std::string body = i % 2 == 0 ? "{\"action\":\"member_add\",\"name\":\"m" + std::to_string(i) + "\"}"
                                          : "{\"action\":\"server_add\",\"name\":\"osaka\",\"ssh\":\"h" +
                                                std::to_string(i) + "\"}";
      return Call("POST", body).status;
    }));
  }
  // All writers are awaited before the reader stops, so it watches through the last write.
  for (auto& reply : replies) EXPECT_EQ(reply.get(), 200);
  stop = true;
  reader.join();
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(State().members.size(), 10u);
  EXPECT_EQ(State().servers.size(), 2u);
}

TEST_F(FleetRoute, StatusRefreshPullsOutsideTheLock) {
  std::promise<void> entered;
  std::promise<void> release;
  // The two promises hold the pull open at a known point: entered tells the test that it is
  // running, and release lets it finish.
  options_.FleetPullNow = [&](const base::Context&) -> base::Status {
    entered.set_value();
    release.get_future().wait();
    return base::Fail(base::Error("no manifest"));
  };
  auto refreshing = std::async(std::launch::async, [&] { return Call("POST", "{\"action\":\"status\",\"refresh\":true}"); });
  entered.get_future().wait();
  // If the pull held the lock, this call would wait for it while the pull waits for release, and
  // the test would hang.
  EXPECT_EQ(Call("POST", "{\"action\":\"init\",\"admin\":\"Ops\"}").status, 200) << "the pull holds no lock";
  // Capture starts after both requests have logged their arrival and before the pull may end, so
  // the failure line is the only one expected.
  base::LogCapture log;
  release.set_value();
  // The failed pull does not spoil the status reply.
  EXPECT_EQ(refreshing.get().status, 200);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"guardian_fleet_pull_now_failed err=no manifest"});
}

}  // namespace
}  // namespace trelm::guardian
