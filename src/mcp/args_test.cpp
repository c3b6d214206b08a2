// The argument vectors of the self-run tools: which flags each input turns into, and that
// every agent value rides in one "--name=value" argument.
#include <gtest/gtest.h>

#include "mcp/args.h"

namespace trelm::mcp {
namespace {

using Args = std::vector<std::string>;

// Of the four combinations of the two booleans, only probe without skip leaves `--skip-probe` out.
// The target and timeout stay empty here, so the fixed words and that one flag are the whole
// vector.
TEST(ArgsTest, InspectSkipsTheProbeUnlessProbeIsAskedAndSkipIsNot) {
  struct Case {
    bool probe, skip;
    bool skips;
  };
  for (const Case c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false},
                       Case{false, true, true}}) {
    const Args args = inspectArgs("/etc/trelm/config.yaml", {.probe = c.probe, .skip_probe = c.skip});
    Args want{"inspect", "--json", "--config", "/etc/trelm/config.yaml"};
    if (c.skips) want.push_back("--skip-probe");
    EXPECT_EQ(args, want) << c.probe << c.skip;
  }
}

// The blanks around the address survive because trimming only tests for presence. `-x` stays
// behind `--target=` and so cannot be read as a flag, while a value of only spaces or a tab yields
// no argument.
TEST(ArgsTest, InspectPassesTheTargetUntrimmedAndAsOneArgument) {
  EXPECT_EQ(inspectArgs("c", {.target = " 1.1.1.1:443 ", .timeout = "8s"}),
            (Args{"inspect", "--json", "--config", "c", "--skip-probe", "--target= 1.1.1.1:443 ",
                  "--timeout=8s"}));
  EXPECT_EQ(inspectArgs("c", {.target = "-x"}),
            (Args{"inspect", "--json", "--config", "c", "--skip-probe", "--target=-x"}));
  EXPECT_EQ(inspectArgs("c", {.target = "   ", .timeout = "\t"}),
            (Args{"inspect", "--json", "--config", "c", "--skip-probe"}));
}

// Four addresses go in and two come out, each with its own flag and in the given order. The
// timeout precedes them although the input struct names it last.
TEST(ArgsTest, LeakCheckSkipsBlankAddressesAfterTheNetworkTimeout) {
  EXPECT_EQ(leakCheckArgs("c", {.network = true,
                                .expected_ips = {"203.0.113.7", " ", "", "2001:db8::1"},
                                .network_timeout = "5s"}),
            (Args{"leak-check", "--json", "--config", "c", "--network", "--network-timeout=5s",
                  "--expected-ip=203.0.113.7", "--expected-ip=2001:db8::1"}));
  EXPECT_EQ(leakCheckArgs("c", {}), (Args{"leak-check", "--json", "--config", "c"}));
}

// An absent value leaves no gap or empty flag, and the others keep their order. The scenario
// `--help` shows that even text shaped like a real flag remains a value.
TEST(ArgsTest, ObserveAddsEachPresentPairInItsOrder) {
  EXPECT_EQ(observeArgs({.duration = "30s", .interval = "2s", .scenario = "video"}),
            (Args{"observe", "--json", "--duration=30s", "--interval=2s", "--scenario=video"}));
  EXPECT_EQ(observeArgs({.interval = "2s"}), (Args{"observe", "--json", "--interval=2s"}));
  EXPECT_EQ(observeArgs({.duration = " ", .scenario = "--help"}),
            (Args{"observe", "--json", "--scenario=--help"}));
}

// An empty apps window adds nothing, and the explain target is the one value passed without a flag
// name.
TEST(ArgsTest, TheOtherToolsBuildTheirFixedVectors) {
  EXPECT_EQ(protectionArgs(), (Args{"status", "--json"}));
  EXPECT_EQ(appsArgs({}), (Args{"apps", "--json"}));
  EXPECT_EQ(appsArgs({.for_window = "8s"}), (Args{"apps", "--json", "--for=8s"}));
  EXPECT_EQ(explainArgs("example.com"), (Args{"explain", "--json", "example.com"}));
}

}  // namespace
}  // namespace trelm::mcp
