/*
 * Covers the record from text to disk and back. The parsing test fixes which lines survive; the
 * handover test runs barriers against a scripted runner, one writing the file and later ones
 * reading it; the last test checks that a file that cannot be used behaves as an empty record.
 */
#include "guardian/barrier/moved_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/file.h"
#include "guardian/barrier/barrier.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The record is read back only as the changes the barrier writes itself: anything else in the
// file could otherwise make the Guardian run a route command no one asked for.
TEST(MovedRoutesTest, OnlyTheBarriersOwnChangesAreReadBack) {
  // Three lines are kept. The others drop out, in order, for being blank, the verb "delete", a /8
  // instead of a single host, a gateway that is no address, a semicolon in the interface name,
  // "-ifp", a trailing "-reject", "-host", a negative hop count, a ten-digit one, and a hop count
  // with no target before it.
  const auto routes = ParseMovedRoutes(
      "-n change -net 203.0.113.9/32 192.168.1.3\n"
      "-n change -net 2001:db8::9/128 -interface en0\n"
      "\n"
      "-n delete -net 198.51.100.1/32 192.168.1.3\n"
      "-n change -net 10.0.0.0/8 192.168.1.3\n"
      "-n change -net 198.51.100.2/32 not-an-address\n"
      "-n change -net 198.51.100.3/32 -interface en0;reboot\n"
      "-n change -net 198.51.100.4/32 -ifp en0\n"
      "-n change -net 198.51.100.5/32 192.168.1.3 -reject\n"
      "-n change -host 198.51.100.6 192.168.1.3\n"
      "-n change -net 198.51.100.7/32 -interface en5 -hopcount 7\n"
      "-n change -net 198.51.100.8/32 192.168.1.3 -hopcount -1\n"
      "-n change -net 198.51.100.9/32 192.168.1.3 -hopcount 1234567890\n"
      "-n change -net 198.51.100.10/32 -hopcount 7\n");
  std::vector<std::string> kept;
  for (const auto& [prefix, restore] : routes) kept.push_back(restore.String());
  // The map sorts prefixes as text, so "198..." comes before "2001:..." and that before "203...",
  // whatever the order of the input lines.
  EXPECT_THAT(kept, ElementsAre("/sbin/route -n change -net 198.51.100.7/32 -interface en5 -hopcount 7",
                                "/sbin/route -n change -net 2001:db8::9/128 -interface en0",
                                "/sbin/route -n change -net 203.0.113.9/32 192.168.1.3"));
  EXPECT_EQ(FormatMovedRoutes(routes),
            "-n change -net 198.51.100.7/32 -interface en5 -hopcount 7\n"
            "-n change -net 2001:db8::9/128 -interface en0\n"
            "-n change -net 203.0.113.9/32 192.168.1.3\n");
}

// A runner over a host route of the server through another router, recording what ran.
class ExistingRouteRunner : public CommandRunner {
 public:
  base::Result<std::string> Output(const base::Context&, const Command& command) override {
    const std::string text = command.String();
    ran.push_back(text);
    // The add of the server route fails as it would with a host route already there, which makes
    // Install deal with the existing route instead of adding its own.
    if (text == "/sbin/route -n add -net 203.0.113.9/32 192.168.1.1") {
      return base::Fail(base::Error("route: writing to routing socket: File exists"));
    }
    if (text == "/sbin/route -n get 203.0.113.9") {
      return std::string("destination: 203.0.113.9\n    gateway: 192.168.1.3\n  interface: en0\n"
                         "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n");
    }
    return std::string();
  }
  std::vector<std::string> ran;
};

TEST(MovedRoutesTest, ARouteMovedByOneGuardianIsPutBackByTheNext) {
  base::TempDir dir;
  const std::string path = dir.Join("barrier-moved-routes");
  const BarrierContext context{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};
  auto runner = std::make_shared<ExistingRouteRunner>();
  ASSERT_TRUE(NewBarrier(runner, path)->Install(base::Context::Background(), context));
  auto written = base::ReadFile(path);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, "-n change -net 203.0.113.9/32 192.168.1.3\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits; 0600 lets the owner alone read and write the
  // record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first barrier is gone with its Guardian; the next one reads the record.
  runner->ran.clear();
  ASSERT_TRUE(NewBarrier(runner, path)->Remove(base::Context::Background(), context));
  EXPECT_THAT(runner->ran, testing::Contains("/sbin/route -n change -net 203.0.113.9/32 192.168.1.3"));
  // A delete here would leave the server without the host route the user had.
  EXPECT_THAT(runner->ran, testing::Not(testing::Contains("/sbin/route -n delete -net 203.0.113.9/32")));
  EXPECT_FALSE(base::ReadFile(path)) << "a record with nothing left in it is removed";

  // With nothing recorded, a later removal deletes only the barrier's own route.
  runner->ran.clear();
  ASSERT_TRUE(NewBarrier(runner, path)->Remove(base::Context::Background(), context));
  EXPECT_THAT(runner->ran, testing::Contains("/sbin/route -n delete -net 203.0.113.9/32"));
}

TEST(MovedRoutesTest, AnOversizedOrUnreadableRecordLeavesNothingToPutBack) {
  base::TempDir dir;
  const std::string oversized = dir.Join("oversized");
  // 1 << 20 is 1,048,576 bytes, well past the 65,536 that Load accepts.
  ASSERT_TRUE(base::WriteFileAtomic(oversized, std::string(1 << 20, 'x')));
  MovedRoutes from_oversized(oversized);
  EXPECT_FALSE(from_oversized.Contains("203.0.113.9/32"));
  // A folder can be named but not read as a file, so loading fails and the record starts empty.
  MovedRoutes from_folder(dir.path());
  EXPECT_FALSE(from_folder.Take("203.0.113.9/32"));
  MovedRoutes missing(dir.Join("missing"));
  EXPECT_FALSE(missing.Take("203.0.113.9/32"));
  EXPECT_THAT(ParseMovedRoutes(std::string(100, '\n')), IsEmpty());
}

}  // namespace
}  // namespace trelm::guardian
