/*
 * Exercises the sampling, the text and JSON writers and the command-line behaviour of `trelm apps`
 * without a Core, a Guardian or a real wait. Scripted fetch and sleep callbacks drive
 * sampleAppTraffic, and the report it returns goes on to the writers, whose output is compared
 * with exact strings or prefixes. The socket half starts from a hand-built audit or from
 * Guardian-style JSON instead. The last tests run the command through RunApp with injected
 * dependencies, which joins flag parsing, exit codes and both output streams. The fakes are
 * captured by pointer or reference, so they must outlive the dependencies built on them.
 */
#include "cli/diagnose/apps_command.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "cli/diagnose/commands_diagnose.h"
#include "coreapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using coreapi::AppTrafficResponse;

const char* kReport =
    R"({"groups":[{"path":"tunnel","rows":[{"app":"Helper","conns":3,"bytes_up":1536,"bytes_down":1048576,)"
    R"("rules":["*.example.com","default"],"exec_path":"/Applications/Helper.app/Contents/MacOS/helper"},)"
    R"({"app":"","conns":1,"bytes_up":10,"bytes_down":1023}]},)"
    R"({"path":"direct","rows":[{"app":"Zürich\u001b[31m\nx","conns":12345,"bytes_up":0,"bytes_down":5000000000}]},)"
    R"({"path":"blocked","rows":null}]})";

// Passing "{}" gives an accepted subscription whose report has no groups member, which is how the
// null-groups case is reached.
AppTrafficResponse Subscribed(const char* report = kReport) {
  return {.Subscribed = true, .Report = nlohmann::json::parse(report)};
}

// Replies in turn (the last repeats) and the sleeps asked for.
struct Sampler {
  // Needs at least one entry, because Fetch takes front() without a check. A single entry serves a
  // window of any length, since the last reply is not popped.
  std::deque<base::Result<AppTrafficResponse>> replies;
  std::vector<base::Duration> slept;
  int fetches = 0;
  // When set, a sleep still records its duration but reports an interruption, so sampling stops
  // waiting after the first step.
  bool interrupt = false;

  // The returned closure holds `this`, so the Sampler must stay alive and in place for as long as
  // the callback is used. The same goes for Sleep.
  AppsFetch Fetch() {
    return [this]() -> base::Result<AppTrafficResponse> {
      ++fetches;
      // Copied out before the pop, which destroys the front element.
      auto reply = replies.front();
      if (replies.size() > 1) replies.pop_front();
      return reply;
    };
  }
  AppsSleep Sleep() {
    return [this](base::Duration d) {
      slept.push_back(d);
      return !interrupt;
    };
  }
  base::Result<appsReport> Run(base::Duration window) { return sampleAppTraffic(Fetch(), Sleep(), window); }
};

// Zero and a negative window both fall back to the default: one 6 s sleep between the subscribing
// fetch and the reading fetch.
TEST(AppsSampling, FetchSleepFetch) {
  for (const base::Duration window : {base::Duration(0), base::Duration(-1s)}) {
    Sampler s{.replies = {Subscribed()}};
    auto report = s.Run(window);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(s.slept, std::vector<base::Duration>{6s});
    EXPECT_EQ(s.fetches, 2);
    ASSERT_TRUE(report->Groups);
    // The blocked group counts too. Its null rows become an empty vector, and the group itself is
    // kept.
    EXPECT_EQ(report->Groups->size(), 3u);
    EXPECT_EQ((*report->Groups)[0].Rows[0],
              (appsRow{"Helper", 3, 1536, 1048576, {"*.example.com", "default"}}));
  }
}

TEST(AppsSampling, ALongWindowRenewsTheSubscriptionEvery20Seconds) {
  Sampler s{.replies = {Subscribed()}};
  ASSERT_TRUE(s.Run(45s));
  // 45 s is cut into 20 + 20 + 5, and a renewal follows each of the two full steps because time is
  // still left after them.
  EXPECT_EQ(s.slept, (std::vector<base::Duration>{20s, 20s, 5s}));
  EXPECT_EQ(s.fetches, 4);  // subscribe, two renewals, the read
  Sampler exact{.replies = {Subscribed()}};
  ASSERT_TRUE(exact.Run(40s));
  // With 40 s nothing is left after the second 20 s step, so that step has no renewal of its own:
  // subscribe, one renewal, the read.
  EXPECT_EQ(exact.fetches, 3);
  // An interruption ends the wait early; the last fetch is still made.
  Sampler interrupted{.replies = {Subscribed()}, .interrupt = true};
  ASSERT_TRUE(interrupted.Run(45s));
  EXPECT_EQ(interrupted.slept, std::vector<base::Duration>{20s});
  EXPECT_EQ(interrupted.fetches, 2);
}

// The wording depends on which fetch is refused and on whether the reply gives a reason, while a
// transport error passes through unchanged. Lists with one reply fail at the subscription. Lists
// with two fail at the final read, because the 1 s window used here is too short for a renewal.
TEST(AppsSampling, TheMessagesOfBothFetches) {
  const AppTrafficResponse refused{.Subscribed = false};
  const AppTrafficResponse refused_why{.Subscribed = false, .Error = "recorder disabled"};
  struct Case {
    std::deque<base::Result<AppTrafficResponse>> replies;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{base::Fail(base::Error("dial unix /var/run/trelm/core.sock: connect: no such file or directory"))},
       "dial unix /var/run/trelm/core.sock: connect: no such file or directory"},
      {{refused}, "Core did not accept the subscription, and gave no reason"},
      {{refused_why}, "per-app collection never started: recorder disabled"},
      {{Subscribed(), base::Fail(base::Error("core went away"))}, "core went away"},
      {{Subscribed(), refused}, "the subscription expired inside the sampling window, with no reason given"},
      {{Subscribed(), refused_why}, "per-app collection was interrupted: recorder disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Sampler s{.replies = c.replies};
    auto report = s.Run(1s);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.want);
  }
  // Here the refusal meets the first renewal, after 20 s of the 45. Sampling ends at once, so the
  // count stays at two fetches.
  Sampler renewal{.replies = {Subscribed(), refused}};
  auto report = renewal.Run(45s);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "the subscription expired inside the sampling window, with no reason given");
  EXPECT_EQ(renewal.fetches, 2);
}

// The rows show the unit borders: 1023 stays in bytes, 1536 is 1.5 KB, and 5000000000 divided by
// 1024 three times is about 4.66, printed as 4.7 GB. The escaped name is padded by its visible
// length, 17 characters, with ü counted as one. The blocked group has no rows and so gets no
// heading.
TEST(AppsRender, TextByteForByte) {
  Sampler s{.replies = {Subscribed()}};
  std::ostringstream out;
  renderAppsText(out, *s.Run(0s), 0s);
  EXPECT_EQ(out.str(),
            "trelm apps (last 6s)\n"
            "  TUNNEL\n"
            "    Helper                       conns 3    ↑ 1.5 KB    ↓ 1.0 MB  rules *.example.com,default\n"
            "    unknown app                  conns 1    ↑ 10 B      ↓ 1023 B\n"
            "  DIRECT\n"
            "    Zürich\\x1b[31m\\nx            conns 12345 ↑ 0 B       ↓ 4.7 GB\n"
            "  Byte counts are approximate: ports get reused, and an app listed in two sections may show all "
            "its bytes on one side.\n");
  std::ostringstream long_window;
  // A report without groups still prints its heading and its caveat.
  renderAppsText(long_window, appsReport{.BytesCaveat = "c"}, 1min + 30s);
  EXPECT_EQ(long_window.str(), "trelm apps (last 1m30s)\n  c\n");
}

// The JSON side keeps the data as received: the empty app name is not replaced by "unknown app",
// and control characters appear as JSON escapes instead of the terminal form. The row without
// rules has no rules member.
TEST(AppsRender, JsonKeepsNamesAndWritesNullGroupsAndRows) {
  Sampler s{.replies = {Subscribed()}};
  EXPECT_EQ(*base::json::Encode(ToJson(*s.Run(0s)), {.escape_html = false}),
            R"({"groups":[{"path":"tunnel","rows":[)"
            R"({"app":"Helper","conns":3,"bytes_up":1536,"bytes_down":1048576,"rules":["*.example.com","default"]},)"
            R"({"app":"","conns":1,"bytes_up":10,"bytes_down":1023}]},)"
            R"({"path":"direct","rows":[{"app":"Zürich\u001b[31m\nx","conns":12345,"bytes_up":0,"bytes_down":5000000000}]},)"
            R"({"path":"blocked","rows":null}],)"
            R"("bytes_caveat":"Byte counts are approximate: ports get reused, and an app listed in two sections )"
            R"(may show all its bytes on one side."})");
  Sampler empty{.replies = {Subscribed("{}")}};
  EXPECT_TRUE(base::json::Encode(ToJson(*empty.Run(0s)))->starts_with(R"({"groups":null,)"));
}

// The four apps take different paths through the socket renderer: fan-out with uncounted IPv6
// addresses, a plain background process, an unreadable Info.plist, and an ordinary app with no
// remark. FanoutThreshold keeps its default, which the expected text shows as 50.
appattr::SocketAuditReport SampleAudit() {
  return appattr::SocketAuditReport{
      .Apps = {{.App = "curl", .Connections = 120, .Remotes = 60, .RemotesUnknown = 2, .Background = true,
                .BackgroundWhy = {"outside_app_bundle", "launchd"}, .Fanout = true},
               {.App = "Helper", .Connections = 2, .Remotes = 1, .Background = true, .BackgroundWhy = {"ui_element"}},
               {.App = "Odd\x1b]0;pwned\x07\nname", .Connections = 1, .Remotes = 1, .BackgroundUnknown = true},
               {.App = "Safari", .Connections = 1, .Remotes = 1}},
      .Unnamed = 4};
}

TEST(AppsRender, SocketsTextByteForByte) {
  std::ostringstream out;
  renderAppSockets(out, SampleAudit(), "guardian");
  EXPECT_EQ(out.str(),
            "trelm apps --sockets (right now, from the system's socket table)\n"
            "  curl                         conns 120  addresses 60   (+2 IPv6 not counted)  background: not "
            "inside an .app, started by launchd\n"
            "    ! a background process connected to 60 different addresses right now (threshold 50)\n"
            "  Helper                       conns 2    addresses 1     background: menu-bar only (LSUIElement)\n"
            "  Odd\\x1b]0;pwned\\a\\nname      conns 1    addresses 1     (could not read its Info.plist)\n"
            "  Safari                       conns 1    addresses 1   \n"
            "  4 connections belong to processes that could not be named\n"
            "  (read by trelm's background service, which can see every process)\n"
            "  IP addresses only, counted not listed; right now only — nothing is sent and nothing is saved.\n");
  std::ostringstream alone;
  // The limited view and the empty list are independent conditions, so both messages appear
  // together.
  renderAppSockets(alone, appattr::SocketAuditReport{.SeesOnlyItself = true}, "local");
  EXPECT_EQ(alone.str(),
            "trelm apps --sockets (right now, from the system's socket table)\n"
            "  macOS shows a process without admin rights only its own connections, so this is not the whole Mac.\n"
            "  Turn on trelm's background service, or run sudo trelm apps --sockets\n"
            "  no app is connected to anything right now\n"
            "  IP addresses only, counted not listed; right now only — nothing is sent and nothing is saved.\n");
}

TEST(AppsRender, SocketsJsonAndTheGuardiansAnswerReadBack) {
  // The answer carries hourly_fanout, which must be dropped on reading, and has no
  // sees_only_itself or background_unknown, whose absence must not be an error.
  const std::string guardian =
      R"({"apps":[{"app":"curl","connections":120,"remotes":60,"remotes_unknown":2,"background":true,)"
      R"("background_why":["outside_app_bundle","launchd"],"fanout":true}],"unnamed":4,"fanout_threshold":50,)"
      R"("hourly_fanout":{"tracked":true,"flags":[],"background_threshold":300,"baseline_min_hours":24}})";
  auto parsed = parseAppSockets(guardian);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*base::json::Encode(appSocketsJSON(*parsed, "guardian")),
            R"({"source":"guardian","sockets":{"apps":[{"app":"curl","connections":120,"remotes":60,)"
            R"("remotes_unknown":2,"background":true,"background_why":["outside_app_bundle","launchd"],"fanout":true}],)"
            R"("unnamed":4,"fanout_threshold":50},"note":"Right now only: a connection opened and closed between )"
            R"(two looks is not seen. Counts of IP addresses only (no domain names, no addresses printed); nothing is )"
            R"(sent and nothing is saved."})");
  // An object where the list of apps belongs is refused and is not taken for an empty list.
  EXPECT_FALSE(parseAppSockets(R"({"apps":{}})"));
}

// The command as the tree runs it, over given dependencies.
struct Ran {
  int code;
  std::string out;
  std::string err;
};

// Takes the flags from the real appsCommand and replaces just its action, so parsing is tested as
// shipped while the data comes from `deps`. Capturing `deps` by reference works because RunApp has
// finished before this function returns.
Ran RunApps(const std::vector<std::string>& args, const appsDeps& deps) {
  Command command = appsCommand();
  command.action = [&deps](Invocation& inv) { return appsActionWith(inv, deps); };
  const App app{.name = "trelm", .commands = {command}};
  std::vector<std::string> argv = {"trelm", "apps"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  const int code = RunApp(app, base::Context::Background(), argv, out, err);
  return {code, out.str(), err.str()};
}

TEST(AppsCommand, SocketsComeFromTheGuardianUnlessRootOrItFails) {
  int guardian_calls = 0;
  // The callbacks refer to this answer and to `local` by reference, so the test can change what
  // they return between runs without rebuilding `deps`.
  std::optional<std::string> guardian_answer =
      R"({"apps":[],"unnamed":0,"fanout_threshold":50,"hourly_fanout":{"tracked":true,"flags":[]}})";
  appattr::SocketAuditReport local{.SeesOnlyItself = true};
  appsDeps deps{
      .guardian_sockets = [&](const base::Context&) -> base::Result<std::string> {
        ++guardian_calls;
        if (!guardian_answer) return base::Fail(base::Error("dial unix guardian.sock: connection refused"));
        return *guardian_answer;
      },
      .collect = [&]() -> base::Result<appattr::SocketAuditReport> { return local; },
  };
  Ran ran = RunApps({"--sockets", "--json"}, deps);
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.out.find(R"("source": "guardian")"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("sees_only_itself"), std::string::npos);
  EXPECT_EQ(guardian_calls, 1);

  // With no answer the Guardian callback fails, and the command falls back to the local audit.
  // That one sees only itself, so the hint about sudo appears and the exit code stays 0.
  guardian_answer.reset();
  ran = RunApps({"--sockets"}, deps);
  EXPECT_EQ(ran.code, 0);
  EXPECT_NE(ran.out.find("or run sudo trelm apps --sockets"), std::string::npos);
  EXPECT_EQ(ran.out.find("background service, which"), std::string::npos);

  deps.root = true;
  local.SeesOnlyItself = false;
  ran = RunApps({"--sockets", "--json"}, deps);
  EXPECT_NE(ran.out.find(R"("source": "local")"), std::string::npos);
  EXPECT_EQ(guardian_calls, 2);  // not asked as root

  deps.collect = [] () -> base::Result<appattr::SocketAuditReport> {
    return base::Fail(base::Error("read net.inet.tcp.pcblist_n: denied"));
  };
  ran = RunApps({"--sockets"}, deps);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "could not look at the socket table: read net.inet.tcp.pcblist_n: denied\n");
}

TEST(AppsCommand, ASamplingFailureEndsWithStatus1AndItsText) {
  // The socket callbacks stay empty in these dependencies. Calling an empty std::function throws,
  // so the traffic path has to do without them.
  Sampler s{.replies = {base::Fail(base::Error("dial unix /var/run/trelm/core.sock: connection refused"))}};
  const appsDeps deps{.fetch = s.Fetch(), .sleep = s.Sleep()};
  const Ran ran = RunApps({"--for", "10s"}, deps);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "dial unix /var/run/trelm/core.sock: connection refused\n");
  EXPECT_TRUE(ran.out.empty());
}

TEST(AppsCommand, TheWindowReachesTheSamplingAndTheText) {
  Sampler s{.replies = {Subscribed()}};
  const appsDeps deps{.fetch = s.Fetch(), .sleep = s.Sleep()};
  Ran ran = RunApps({"--for", "10s"}, deps);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(s.slept, std::vector<base::Duration>{10s});
  EXPECT_TRUE(ran.out.starts_with("trelm apps (last 10s)\n  TUNNEL\n"));
  ran = RunApps({"--json"}, deps);
  EXPECT_TRUE(ran.out.starts_with("{\n  \"groups\": [\n"));
  // The Sampler is shared by both runs and its list of sleeps keeps growing, hence back(): without
  // --for the second run waits the flag's default of 6 s.
  EXPECT_EQ(s.slept.back(), 6s);
}

}  // namespace
}  // namespace trelm::cli
