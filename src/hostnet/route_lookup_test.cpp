// Route lookups and changes through the system-command seam, with a scripted stand-in that
// answers each command line with fixed output and records what it was asked.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"
#include "platform/socket_options.h"
#include "platform/system_command.h"

namespace trelm::hostnet {
namespace {

// Ends in a newline as command output does, so the exact messages expected below also check the
// trimming.
constexpr std::string_view kNotInTable = "route: writing to routing socket: not in table\n";

// Imitates the text of a successful `route -n get`. An empty gateway leaves its line out
// altogether, as for a route that goes straight through an interface.
std::string RouteGetReply(std::string_view gateway, std::string_view interface) {
  std::string reply = "   route to: default\ndestination: default\n       mask: default\n";
  if (!gateway.empty()) reply += "    gateway: " + std::string(gateway) + "\n";
  return reply + "  interface: " + std::string(interface) +
         "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
}

class ScriptedRouteTest : public testing::Test {
 protected:
  // Writes a shell script that turns its arguments into a file name, with spaces and slashes made
  // underscores. It logs the call, then prints NAME.out to standard output and NAME.err to
  // standard error and exits with the number in NAME.status. Files that do not exist are skipped,
  // so a command without an answer succeeds silently.
  void SetUp() override {
    const std::string script = dir_.Join("standin");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before it is made executable and run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "key=$(printf '%s' \"$*\" | tr ' /' '__')\n"
                             "printf '%s\\n' \"$*\" >> '" << dir_.Join("calls") << "'\n"
                             "cd '" << dir_.path() << "'\n"
                             "[ -f \"$key.out\" ] && cat \"$key.out\"\n"
                             "[ -f \"$key.err\" ] && cat \"$key.err\" >&2\n"
                             "[ -f \"$key.status\" ] && exit $(cat \"$key.status\")\n"
                             "exit 0\n";
    ::chmod(script.c_str(), 0755);
    ::setenv(std::string(platform::kStandinEnv).c_str(), script.c_str(), 1);
  }
  // The environment belongs to the whole process, so the override would otherwise reach tests that
  // run later.
  void TearDown() override { ::unsetenv(std::string(platform::kStandinEnv).c_str()); }

  // How the stand-in answers `command` (its arguments as the stand-in receives them).
  void Answer(std::string command, std::string_view out, std::string_view err = "",
              int status = 0) {
    // Must replace the same characters as the script's tr call: "route -n get default" becomes
    // "route_-n_get_default". A changed rule on one side only would make the answers go unfound.
    for (char& c : command) {
      if (c == ' ' || c == '/') c = '_';
    }
    // All three files are rewritten on each call, so a second answer for the same command fully
    // replaces the first, its exit status included.
    std::ofstream(dir_.Join(command + ".out")) << out;
    std::ofstream(dir_.Join(command + ".err")) << err;
    std::ofstream(dir_.Join(command + ".status")) << status;
  }

  // One line per run, in order, with the arguments joined by single spaces. The list is empty when
  // nothing ran, because the log file does not exist then.
  std::vector<std::string> Calls() const {
    std::ifstream in(dir_.Join("calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_;
};

TEST_F(ScriptedRouteTest, DefaultRouteReadsStandardOutputOnly) {
  // The interface line on standard error is a decoy: were it read after the real reply, junk0
  // would replace en0, since the parser lets the last line win.
  Answer("route -n get default", RouteGetReply("192.168.1.1", "en0"), "interface: junk0\n");
  auto route = PhysicalDefaultRoute(ctx_);
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(*route, (DefaultRoute{"192.168.1.1", "en0"}));
  EXPECT_EQ(Calls(), std::vector<std::string>{"route -n get default"});
}

TEST_F(ScriptedRouteTest, DefaultRouteFailures) {
  Answer("route -n get default", "", kNotInTable, 1);
  auto missing = DarwinDefaultRoute(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exit status 1");

  // The command exits with 0 here, so the error comes from the parser, which misses the interface.
  Answer("route -n get default", "    gateway: 192.168.1.1\n");
  auto partial = DarwinDefaultRoute(ctx_);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(),
            "could not parse the default route: \"gateway: 192.168.1.1\"");
}

// The failure's text stays the exit status; what route said is kept as its cause, for the
// callers that tell a missing route from a broken command.
TEST_F(ScriptedRouteTest, ALookupThatFailsKeepsTheCommandsStandardError) {
  Answer("route -n get -inet6 2606:4700:4700::1111", "", kNotInTable, 1);
  auto missing = LookupRoute(ctx_, "2606:4700:4700::1111", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exit status 1");
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().causes()[0]->message(), "route: writing to routing socket: not in table");

  // With nothing on standard error there is no cause to keep, not even an empty one.
  Answer("route -n get 203.0.113.7", "", "", 1);
  auto silent = LookupRoute(ctx_, "203.0.113.7", false);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 1");
  EXPECT_TRUE(silent.error().causes().empty());
}

TEST_F(ScriptedRouteTest, LookupRoutePassesTheFamily) {
  Answer("route -n get 203.0.113.7", RouteGetReply("10.0.0.1", "en0"));
  Answer("route -n get -inet6 2001:db8::1",
         "  interface: utun4\n      flags: <UP,DONE,REJECT>\n");
  auto v4 = LookupRoute(ctx_, "203.0.113.7", false);
  ASSERT_TRUE(v4) << v4.error().message();
  // The reply's flags hold neither HOST nor REJECT, so both booleans keep their defaults.
  EXPECT_EQ(*v4, (RouteSelection{.gateway = "10.0.0.1", .interface = "en0", .destination = "default"}));
  auto v6 = DarwinRouteLookup(ctx_, "2001:db8::1", true);
  ASSERT_TRUE(v6) << v6.error().message();
  // Only the interface and the reject flag are set: this reply has no gateway or destination line,
  // and that is no error for a selection.
  EXPECT_EQ(*v6, (RouteSelection{"", "utun4", true}));
}

TEST_F(ScriptedRouteTest, ScopedLookupCombinesTheStreams) {
  Answer("route -n get -ifscope en0 10.7.0.1", "", kNotInTable, 1);
  auto scoped = LookupScopedRouteDarwin(ctx_, "en0", "10.7.0.1");
  ASSERT_FALSE(scoped);
  EXPECT_EQ(scoped.error().message(),
            "exit status 1: route: writing to routing socket: not in table");
  EXPECT_TRUE(IsScopedRouteMissing(scoped.error()));

  // Runs the same scripted command again, now through the caller that replaces the text of the
  // failure with the typed error.
  auto bound = LookupBoundRoute(ctx_, "en0", "10.7.0.1");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(base::Is(bound.error(), ErrRouteMissing));
  EXPECT_EQ(bound.error().message(), "route not in table");

  // A failure for another reason must keep its own text and not pass for a missing route.
  Answer("route -n get -ifscope en9 10.7.0.1", "", "route: bad address: en9\n", 68);
  auto bad = LookupBoundRoute(ctx_, "en9", "10.7.0.1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrRouteMissing));
  EXPECT_EQ(bad.error().message(), "exit status 68: route: bad address: en9");

  Answer("route -n get -ifscope en0 10.8.0.1", RouteGetReply("10.0.0.1", "en0"));
  auto found = LookupBoundRoute(ctx_, "en0", "10.8.0.1");
  ASSERT_TRUE(found) << found.error().message();
  // The reply also names a gateway and a destination, which the bound lookup drops.
  EXPECT_EQ(*found, (RouteSelection{.interface = "en0"}));
}

TEST_F(ScriptedRouteTest, DirectEgressReachable) {
  const std::string scoped = "route -n get -ifscope en0 " + std::string(kDirectEgressProbe);
  struct Case {
    std::string_view name;
    std::string default_out;
    int default_status;
    std::string scoped_out;
    std::string scoped_err;
    int scoped_status;
    // Whether a result is expected at all; want is compared only when there is one.
    bool ok;
    DirectEgress want;
  };
  const Case cases[] = {
      {"same interface, any case", RouteGetReply("10.0.0.1", "en0"), 0,
       RouteGetReply("10.0.0.1", "EN0"), "", 0, true, {true, true}},
      {"another interface", RouteGetReply("10.0.0.1", "en0"), 0,
       RouteGetReply("", "utun4"), "", 0, true, {false, true}},
      {"scoped route missing", RouteGetReply("10.0.0.1", "en0"), 0, "",
       std::string(kNotInTable), 1, true, {false, true}},
      {"scoped lookup broken", RouteGetReply("10.0.0.1", "en0"), 0, "",
       "route: bad address: en0\n", 68, false, {}},
      {"no default route", "", 1, "", "", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both commands are scripted anew for each case, so no answer from the case before remains. In
    // the last case the default lookup fails first and the scoped answer goes unused.
    Answer("route -n get default", c.default_out, "", c.default_status);
    Answer(scoped, c.scoped_out, c.scoped_err, c.scoped_status);
    auto egress = DirectEgressReachable(ctx_);
    ASSERT_EQ(egress.has_value(), c.ok)
        << (egress ? std::string("no error") : egress.error().message());
    if (egress) {
      EXPECT_EQ(*egress, c.want);
    }
  }
}

TEST_F(ScriptedRouteTest, RouteChangeFailuresAreTyped) {
  // The underscore stands where the command has a slash; Answer and the script map both to the
  // same file name.
  Answer("route -n add -net 10.98.0.0_24 -interface lo0",
         "add net 10.98.0.0: gateway lo0: File exists\n",
         "route: writing to routing socket: File exists\n", 1);
  auto exists = RunDarwinRoute(ctx_, {"-n", "add", "-net", "10.98.0.0/24", "-interface", "lo0"});
  ASSERT_FALSE(exists);
  EXPECT_TRUE(base::Is(exists.error(), ErrDarwinRouteExists));
  EXPECT_FALSE(base::Is(exists.error(), ErrDarwinRouteNotInTable));
  // The script prints standard output before standard error, which fixes the order of the two
  // lines in the combined text.
  EXPECT_EQ(exists.error().message(),
            "route -n add -net 10.98.0.0/24 -interface lo0: exit status 1: "
            "add net 10.98.0.0: gateway lo0: File exists\n"
            "route: writing to routing socket: File exists");

  // The status defaults to 0, so the failure is recognised from the text alone and the message has
  // no "exit status" part.
  Answer("route -n delete 10.97.0.1", "delete host 10.97.0.1: not in table\n");
  auto absent = RunDarwinRoute(ctx_, {"-n", "delete", "10.97.0.1"});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), ErrDarwinRouteNotInTable));
  EXPECT_EQ(absent.error().message(),
            "route -n delete 10.97.0.1: the route is not in the table: "
            "delete host 10.97.0.1: not in table");

  Answer("route -n add -net x 10.0.0.1", "", "route: bad address: x\n", 68);
  auto bad = RunDarwinRoute(ctx_, {"-n", "add", "-net", "x", "10.0.0.1"});
  ASSERT_FALSE(bad);
  // A reason that is neither of the two known ones still fails, but carries no type a caller could
  // test for.
  EXPECT_FALSE(base::Is(bad.error(), ErrDarwinRouteExists));
  EXPECT_FALSE(base::Is(bad.error(), ErrDarwinRouteNotInTable));
  EXPECT_EQ(bad.error().message(),
            "route -n add -net x 10.0.0.1: exit status 68: route: bad address: x");

  Answer("route -n delete 10.96.0.1", "", "", 3);
  auto quiet = RunDarwinRoute(ctx_, {"-n", "delete", "10.96.0.1"});
  ASSERT_FALSE(quiet);
  // Without output the message ends at the exit status, with no separator left dangling.
  EXPECT_EQ(quiet.error().message(), "route -n delete 10.96.0.1: exit status 3");

  // A plain success line has the same "name: text" shape as a failure; its "gateway " part must
  // not be read as a reason.
  Answer("route -n add -net 10.95.0.0_24 10.0.0.1", "add net 10.95.0.0: gateway 10.0.0.1\n");
  EXPECT_TRUE(RunDarwinRoute(ctx_, {"-n", "add", "-net", "10.95.0.0/24", "10.0.0.1"}));
}

TEST_F(ScriptedRouteTest, CommandThatCannotStart) {
  ::setenv(std::string(platform::kStandinEnv).c_str(), "/nonexistent/standin", 1);
  auto run = RunDarwinRoute(ctx_, {"-n", "flush"});
  ASSERT_FALSE(run);
  // A root process ignores an override it cannot trust and looks beside its executable.
  const std::string standin = platform::StandinPath();
  EXPECT_EQ(run.error().message(),
            "route -n flush: fork/exec " + standin + ": no such file or directory");
  auto lookup = LookupScopedRouteDarwin(ctx_, "en0", "1.1.1.1");
  ASSERT_FALSE(lookup);
  // The trailing ": " is expected: the scoped lookup appends the output even when it is empty,
  // whereas RunDarwinRoute leaves it out.
  EXPECT_EQ(lookup.error().message(), "fork/exec " + standin + ": no such file or directory: ");
}

TEST_F(ScriptedRouteTest, PhysicalInterfaceDialerUsesTheDefaultInterface) {
  // The loopback interface serves as the default route's interface because the dialer needs one
  // that exists where the test runs.
  Answer("route -n get default", RouteGetReply("127.0.0.1", "lo0"));
  auto dialer = PhysicalInterfaceDialer(ctx_);
  ASSERT_TRUE(dialer) << dialer.error().message();
  EXPECT_EQ(dialer->interface_index(), *platform::InterfaceIndex("lo0"));

  // The reply parses without error, so the failure comes from looking up the interface by name,
  // after the route was found.
  Answer("route -n get default", RouteGetReply("10.0.0.1", "nosuch9"));
  auto unknown = PhysicalInterfaceDialer(ctx_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "looking up the physical network interface nosuch9: route ip+net: no such "
            "network interface");
  EXPECT_TRUE(base::Is(unknown.error(), platform::ErrNoSuchInterface));

  Answer("route -n get default", "", kNotInTable, 1);
  auto none = PhysicalInterfaceDialer(ctx_);
  ASSERT_FALSE(none);
  // The prefix differs from the one above, which tells a failed route lookup from an unknown
  // interface.
  EXPECT_EQ(none.error().message(), "finding the physical network interface: exit status 1");
}

}  // namespace
}  // namespace trelm::hostnet
