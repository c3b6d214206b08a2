/*
 * Tests the explain command from target parsing to printed output against a fake machine. Tests
 * set the fake's answers, take its dependency closures, run the fact collector or the whole
 * command, and check the result beside the recorded questions. The closures hold a pointer to the
 * fake, so it must outlive them, and answers changed between runs take effect at once. By default
 * the fake acts as a host whose Core is stopped and whose resolver knows no names.
 */
#include "cli/diagnose/explain_command.h"

#include <cerrno>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/system_error.h"
#include "cli/diagnose/commands_diagnose.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;

base::IPAddr addr(std::string_view text) { return *base::ParseAddr(text); }

// Flattens a route fact to one string, so that two facts can be compared and a mismatch names the
// differing field.
std::string shown(const pathview::RouteFact& f) {
  return fmt::format("applicable={} interface={} gateway={} reject={} missing={} err={}", f.Applicable,
                     f.Interface, f.Gateway, f.Reject, f.Missing, f.Err);
}

// A machine with a Core (or without one) whose every answer the test sets.
struct FakeMachine {
  std::optional<coreapi::RuntimeState> runtime;
  std::vector<base::IPAddr> answers;
  std::vector<std::string> resolved;
  std::optional<base::Clock::TimePoint> resolve_deadline;
  std::vector<std::pair<std::string, bool>> routed;
  std::vector<std::string> bound;
  // ENOENT stands for a missing socket, so a test that leaves this alone gets the stopped-Core
  // output and exit code 0.
  base::Result<coreapi::ExplainResponse> explain = base::Fail(base::ErrnoError(ENOENT));

  explainDeps deps() {
    return explainDeps{
        .runtime = [this](const base::Context&) -> base::Result<coreapi::RuntimeState> {
          if (!runtime) return base::Fail(base::ErrnoError(ECONNREFUSED));
          return *runtime;
        },
        .resolve = [this](const base::Context& ctx,
                          const std::string& host) -> base::Result<std::vector<base::IPAddr>> {
          resolved.push_back(host);
          resolve_deadline = ctx.Deadline();
          if (answers.empty()) return base::Fail(base::Error("lookup " + host + ": no such host"));
          return answers;
        },
        .default_route = [](const base::Context&) -> base::Result<hostnet::DefaultRoute> {
          return hostnet::DefaultRoute{.gateway = "192.168.1.1", .interface = "en0"};
        },
        .lookup_route = [this](const base::Context&, std::string_view destination,
                               bool ipv6) -> base::Result<hostnet::RouteSelection> {
          routed.emplace_back(std::string(destination), ipv6);
          return hostnet::RouteSelection{.gateway = "198.18.0.1", .interface = "utun7"};
        },
        .bound_route = [this](const base::Context&, std::string_view interface,
                              std::string_view destination) -> base::Result<hostnet::RouteSelection> {
          bound.push_back(std::string(interface) + " " + std::string(destination));
          return hostnet::RouteSelection{.interface = std::string(interface)};
        },
        .fetch_explain = [this](std::string_view) { return explain; },
        .review = [](const base::Context&) { return std::optional<rulereview::Report>(); },
    };
  }
};

// What one run leaves behind: failures show up in logged, since the action returns an error
// instead of writing it to out.
struct Ran {
  int code;
  std::string out;
  std::vector<std::string> logged;
};

// Keeps the real command's flags and argument parsing and swaps in only the action, so tests cover
// cases like a flag after the target. The captured reference to deps stays valid because the
// action runs before this function returns.
Ran RunExplain(const std::vector<std::string>& args, const explainDeps& deps) {
  Command command = explainCommand();
  command.action = [&deps](Invocation& inv) { return explainActionWith(inv, deps); };
  const App app{.name = "trelm", .commands = {command}};
  std::vector<std::string> argv = {"trelm", "explain"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  base::LogCapture log;
  const int code = RunApp(app, base::Context::Background(), argv, out, err);
  return {code, out.str(), log.Messages()};
}

// A missing route is still an applicable answer, unlike the macOS-only error, which yields an
// empty fact; other errors keep their text. The prefix cases show trimming first, then the default
// range for empty or malformed text.
TEST(ExplainFactsTest, RouteFactsAndTheFakeRange) {
  EXPECT_EQ(shown(routeFact(hostnet::RouteSelection{.gateway = "g", .interface = "en0", .reject = true})), shown((pathview::RouteFact{.Applicable = true, .Interface = "en0", .Gateway = "g", .Reject = true})));
  EXPECT_EQ(shown(routeFact(base::Fail(base::Error(hostnet::ErrRouteMissing)))), shown((pathview::RouteFact{.Applicable = true, .Missing = true})));
  EXPECT_EQ(shown(routeFact(base::Fail(base::Error("route lookup is only implemented on macOS")))), shown(pathview::RouteFact{}));
  EXPECT_EQ(shown(routeFact(base::Fail(base::Error("route: exit status 1")))), shown((pathview::RouteFact{.Applicable = true, .Err = "route: exit status 1"})));

  EXPECT_EQ(fakeIPPrefixFrom(" 198.18.0.0/16 ").String(), "198.18.0.0/16");
  EXPECT_EQ(fakeIPPrefixFrom("").String(), "198.18.0.0/15");
  EXPECT_EQ(fakeIPPrefixFrom("nonsense").String(), "198.18.0.0/15");
}

// The address inside the brackets is taken without its port, no name lookup happens, and the route
// is asked with the IPv6 flag set. The bound lookup is skipped for IPv6 even though en0 is known.
TEST(ExplainFactsTest, ALiteralIsNotResolvedAndABracketedV6KeepsItsAddress) {
  FakeMachine machine;
  const pathview::Facts facts = collectPathFactsWith(base::Context::Background(), "[::1]:443", machine.deps());
  EXPECT_TRUE(facts.LiteralIP);
  EXPECT_EQ(facts.Addrs, std::vector<base::IPAddr>{addr("::1")});
  EXPECT_TRUE(machine.resolved.empty());
  EXPECT_EQ(machine.routed, (std::vector<std::pair<std::string, bool>>{{"::1", true}}));
  EXPECT_TRUE(machine.bound.empty());
  EXPECT_FALSE(facts.CoreRunning);
  EXPECT_EQ(facts.PhysicalDev, "en0");
}

TEST(ExplainFactsTest, ANameIsResolvedAndTheFirstIPv4AddressRouted) {
  FakeMachine machine;
  machine.runtime = coreapi::RuntimeState{.TunName = "utun7", .ServerBypass = {"203.0.113.9/32", "junk"},
                                          .FakeIPCIDR = "198.18.0.0/16"};
  machine.answers = {addr("2001:db8::1"), addr("::ffff:198.18.0.5")};
  const pathview::Facts facts = collectPathFactsWith(base::Context::Background(), "Example.COM.", machine.deps());
  EXPECT_EQ(machine.resolved, std::vector<std::string>{"example.com"});
  EXPECT_EQ(facts.Addrs, (std::vector<base::IPAddr>{addr("2001:db8::1"), addr("198.18.0.5")}));
  EXPECT_EQ(machine.routed, (std::vector<std::pair<std::string, bool>>{{"198.18.0.5", false}}));
  EXPECT_EQ(machine.bound, std::vector<std::string>{"en0 198.18.0.5"});
  EXPECT_TRUE(facts.CoreRunning);
  EXPECT_TRUE(facts.TrelmTunKnown);
  // The unparsable entry junk is dropped, leaving the one valid prefix.
  ASSERT_EQ(facts.ServerBypass.size(), 1u);
  EXPECT_EQ(facts.FakeIP->String(), "198.18.0.0/16");
  EXPECT_EQ(facts.Route.Interface, "utun7");

  FakeMachine v6only;
  v6only.answers = {addr("2001:db8::1")};
  collectPathFactsWith(base::Context::Background(), "v6.example", v6only.deps());
  EXPECT_EQ(v6only.routed, (std::vector<std::pair<std::string, bool>>{{"2001:db8::1", true}}));
  EXPECT_TRUE(v6only.bound.empty());
}

// Three cases end with an error and no machine half: no usable target, a Core without decision
// queries, and a Core that fails in some way other than being absent. Spaces alone count as no
// target because the text is trimmed.
TEST(ExplainCommandTest, WhichErrorsFailTheCommand) {
  FakeMachine machine;
  Ran ran = RunExplain({}, machine.deps());
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.logged, testing::ElementsAre("Which target? For example: trelm explain github.com"));
  ran = RunExplain({"   "}, machine.deps());
  EXPECT_THAT(ran.logged, testing::ElementsAre("Which target? For example: trelm explain github.com"));

  machine.explain = base::Fail(base::Error(coreapi::ErrExplainUnsupported));
  ran = RunExplain({"example.com"}, machine.deps());
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.logged, testing::ElementsAre("the running Core does not publish decision queries — upgrade "
                                               "and retry (trelm explain needs /v0/explain on the Core side)"));

  // A Core that hangs is not a stopped Core.
  machine.explain = base::Fail(base::Error("dial unix /var/run/trelm/core.sock: i/o timeout"));
  ran = RunExplain({"example.com"}, machine.deps());
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.logged,
              testing::ElementsAre("Core cannot answer that: dial unix /var/run/trelm/core.sock: i/o timeout"));
  // Output is written only after the Core's answer is judged, so a failed run leaves out empty.
  EXPECT_EQ(ran.out, "");
}

// Both a missing socket and a refused connection count as stopped. The command then succeeds, and
// the JSON reports the unavailable Core, keeps the machine object and has no tcp key.
TEST(ExplainCommandTest, AStoppedCoreLeavesTheMachineHalf) {
  for (int err : {ENOENT, ECONNREFUSED}) {
    FakeMachine machine;
    machine.explain = base::Fail(base::ErrnoError(err));
    machine.answers = {addr("93.184.216.34")};
    const Ran ran = RunExplain({"--json", "example.com"}, machine.deps());
    EXPECT_EQ(ran.code, 0);
    EXPECT_THAT(ran.out, testing::StartsWith("{\n  \"core_unavailable\": "));
    EXPECT_THAT(ran.out, HasSubstr("\n  \"machine\": {"));
    EXPECT_EQ(ran.out.find("\"tcp\""), std::string::npos);
  }
}

// The name lookup shares the machine half's 6 s: a resolver that never answers cannot hold
// the command beyond it.
TEST(ExplainCommandTest, TheNameLookupIsBoundedByTheMachineHalfsDeadline) {
  FakeMachine machine;
  machine.answers = {addr("93.184.216.34")};
  // The deadline is set at some moment between this reading and the end of the run, so it must lie
  // between the two clock readings plus 6 s each. A real clock rules out testing for one exact
  // value.
  const auto started = base::RealClock().Now();
  const Ran ran = RunExplain({"example.com"}, machine.deps());
  EXPECT_EQ(ran.code, 0);
  ASSERT_TRUE(machine.resolve_deadline.has_value());
  EXPECT_GE(*machine.resolve_deadline, started + std::chrono::seconds(6));
  EXPECT_LE(*machine.resolve_deadline, base::RealClock().Now() + std::chrono::seconds(6));
}

// User information, path, query and fragment go; case and IPv6 brackets stay. An explicit port
// wins over the scheme's, ftp implies none here, and a URL with an empty host is returned
// unchanged.
TEST(ExplainCommandTest, AURLIsReducedToItsHostAndPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://direct.example/path?q=1#f", "direct.example:443"},
      {"http://user:pw@Direct.Example:8080/x", "Direct.Example:8080"},
      {"wss://[2001:db8::1]/socket", "[2001:db8::1]:443"},
      {"https://[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"ftp://files.example/pub", "files.example"},
      {"  direct.example  ", "direct.example"},
      {"203.0.113.9:53", "203.0.113.9:53"},
      {"https:///nohost", "https:///nohost"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(explainTargetOf(raw), want) << raw;

  // The Core is asked about the host, and a flag after the target counts.
  FakeMachine machine;
  std::vector<std::string> asked;
  explainDeps deps = machine.deps();
  // Replaces only the Core query to record its target; ENOENT keeps the run on the stopped-Core
  // path so that it still exits with 0.
  deps.fetch_explain = [&](std::string_view target) -> base::Result<coreapi::ExplainResponse> {
    asked.emplace_back(target);
    return base::Fail(base::ErrnoError(ENOENT));
  };
  const Ran ran = RunExplain({"https://direct.example/path", "--json"}, deps);
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(asked, std::vector<std::string>{"direct.example:443"});
  // The resolver gets the host without the :443 that the Core was asked about.
  EXPECT_EQ(machine.resolved, std::vector<std::string>{"direct.example"});
  EXPECT_THAT(ran.out, testing::StartsWith("{\n"));
}

// A target that carries a terminal's control sequence is shown with it escaped.
TEST(ExplainCommandTest, ControlCharactersInATargetAreShownEscaped) {
  FakeMachine machine;
  // The escape byte comes in both through the argument and through the Core's answer, so neither
  // source may reach the output raw.
  machine.explain = coreapi::ExplainResponse{.Target = "evil\x1b[31m.example", .RouterMissing = true};
  const Ran ran = RunExplain({"evil\x1b[31m.example"}, machine.deps());
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("evil\\x1b[31m.example"));
}

// A target of 10240 letters must not fail the command. The fake's Core is absent by default, so
// the stopped-Core text is printed with exit code 0.
TEST(ExplainCommandTest, LongInputIsHandledAsAnUnresolvableName) {
  FakeMachine machine;
  const Ran ran = RunExplain({std::string(10 * 1024, 'a')}, machine.deps());
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(ran.out, HasSubstr("trelm is not running"));
}

}  // namespace
}  // namespace trelm::cli
