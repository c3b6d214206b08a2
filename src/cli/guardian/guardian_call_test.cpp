#include "cli/guardian/guardian_call.h"
#include "cli/guardian/guardian_ask.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/testing/fake_socket_server.h"
#include "cli/testing/hung_socket.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char kNextSteps[] =
    "Run sudo trelm doctor; if it stays silent, restart it: sudo launchctl kickstart -k "
    "system/com.orvane.trelm.guard";

base::Result<guardianapi::Status> askStatus(
    const std::string& socket, base::Duration bound, std::ostream* progress = nullptr,
    const base::Context& ctx = base::Context::Background(), base::Duration every = 100ms) {
  const guardianapi::Client client(socket);
  return callGuardian<guardianapi::Status>(
      ctx,
      guardianCall{.socket = socket,
                   .what = "report its status",
                   .bound = bound,
                   .progress = progress,
                   .progress_every = every},
      [&](const base::Context& bounded) { return client.GetStatus(bounded); });
}

// What the person reads for each way a Guardian can fail to answer: the Guardian named, what
// did not answer, what to run next, and none of the HTTP client's own words.
TEST(GuardianCall, EachTransportFailureIsOneLineWithTheNextStep) {
  base::TempDir dir;
  fakes::HungSocket hung(dir.Join("hung.sock"));
  fakes::ClosingSocket closing(dir.Join("closing.sock"));
  ASSERT_TRUE(hung.Listening());
  ASSERT_TRUE(closing.Listening());
  const std::string missing = dir.Join("missing.sock");
  struct Case {
    std::string socket;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {missing, "the trelm Guardian is not running: nothing answers on " + missing +
                         ". Run sudo trelm doctor, or start it: sudo launchctl kickstart -k "
                         "system/com.orvane.trelm.guard"},
           {hung.Path(), "the trelm Guardian (on " + hung.Path() +
                             ") did not answer when asked to report its status within 300ms. " +
                             kNextSteps},
           {closing.Path(), "the trelm Guardian (on " + closing.Path() +
                                ") broke off when asked to report its status ("}}) {
    SCOPED_TRACE(c.socket);
    auto asked = askStatus(c.socket, 300ms);
    ASSERT_FALSE(asked);
    EXPECT_THAT(asked.error().message(), StartsWith(c.line));
    EXPECT_THAT(asked.error().message(), Not(HasSubstr("http://")));
    EXPECT_THAT(asked.error().message(), Not(HasSubstr("\n")));
  }
}

TEST(GuardianCall, ARefusedSocketReadsAsNotRunning) {
  base::TempDir dir;
  const std::string path = dir.Join("stale.sock");
  // A socket file whose listener is gone, as a killed Guardian leaves it.
  { fakes::HungSocket gone(path); ASSERT_TRUE(gone.Listening()); }
  auto asked = askStatus(path, 1s);
  ASSERT_FALSE(asked);
  EXPECT_THAT(asked.error().message(),
              StartsWith("the trelm Guardian is not running: nothing answers on " + path));
  // The kind stays testable for callers that fall back to the Core.
  EXPECT_NE(base::As<guardianapi::UnavailableError>(asked.error()), nullptr);
}

TEST(GuardianCall, TheGuardiansOwnAnswerPassesUnchanged) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("g.sock"));
  guardian.OnJSON("GET /v1/status", 503, {R"({"error":"busy","code":"status_unavailable"})"});
  auto asked = askStatus(guardian.Path(), 2s);
  ASSERT_FALSE(asked);
  const auto* http = base::As<guardianapi::HTTPError>(asked.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(asked.error().message(), http->Message);
  EXPECT_EQ(http->Code, "status_unavailable");
}

TEST(GuardianCall, AnInterruptionIsNotBlamedOnTheGuardian) {
  base::TempDir dir;
  fakes::HungSocket hung(dir.Join("hung.sock"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto asked = askStatus(hung.Path(), 10s, nullptr, ctx);
  cancel();
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(),
            "interrupted while the trelm Guardian was asked to report its status");
}

TEST(GuardianCall, ALongWaitSaysThatItStillWaits) {
  base::TempDir dir;
  fakes::HungSocket hung(dir.Join("hung.sock"));
  std::ostringstream progress;
  auto asked = askStatus(hung.Path(), 1s, &progress);
  ASSERT_FALSE(asked);
  const std::string lines = progress.str();
  EXPECT_THAT(lines, StartsWith("  … still waiting for the trelm Guardian to report its status "
                                "(100ms so far)\n"));
  // An answer within the notice's interval prints nothing. The interval is far longer than a
  // local fake takes even on a loaded machine, where 100 ms is not.
  std::ostringstream quiet;
  fakes::FakeSocketServer guardian(dir.Join("g.sock"));
  guardian.OnJSON("GET /v1/status", 200, {R"({"protection_state":"off"})"});
  ASSERT_TRUE(askStatus(guardian.Path(), 10s, &quiet, base::Context::Background(), 5s));
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace trelm::cli

namespace trelm::cli {
namespace {

base::Result<guardianapi::ServerSwitchResponse> askSwitch(const std::string& socket,
                                                          base::Duration bound) {
  return askGuardian<guardianapi::ServerSwitchResponse>(
      base::Context::Background(),
      guardianAsk{.socket = socket, .what = "switch servers", .bound = bound},
      [](const base::Context& bounded, const guardianapi::Client& client) {
        return client.SwitchServer(bounded, "tokyo");
      });
}

// A request with a long bound finds a hung Guardian out with its first status read, in
// seconds, and names it as every other call does.
TEST(AskGuardian, AHungGuardianIsNamedWithinTheStatusBoundWhateverTheRequestsBound) {
  base::TempDir dir;
  fakes::HungSocket hung(dir.Join("hung.sock"));
  const auto started = std::chrono::steady_clock::now();
  auto asked = askSwitch(hung.Path(), 90s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message(),
            "the trelm Guardian (on " + hung.Path() +
                ") did not answer when asked to report its status within 5s. " + kNextSteps);
  EXPECT_LT(took, 8s);
}

// A Guardian that answers the status read but refuses the request: its answer comes back for
// the command to word; one that answers the status read with a refusal is still asked.
TEST(AskGuardian, TheAnswersPassUnchanged) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("g.sock"));
  guardian.OnJSON("GET /v1/status", 403, {R"({"code":"forbidden"})"});
  guardian.OnJSON("POST /v1/servers", 409, {R"({"code":"servers_switch_busy"})"});
  auto asked = askSwitch(guardian.Path(), 30s);
  ASSERT_FALSE(asked);
  const auto* http = base::As<guardianapi::HTTPError>(asked.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Code, "servers_switch_busy");
  EXPECT_THAT(guardian.Requests(), testing::ElementsAre("GET /v1/status", "POST /v1/servers"));
}

}  // namespace
}  // namespace trelm::cli
