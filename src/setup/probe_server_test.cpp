#include "setup/probe_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::setup {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kLink[] = "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:9";

// A "proxy core" that exits at once: the tunnel never turns healthy.
const ProbeExecutables kExitingCore{.singbox = "/bin/true", .brook = "/bin/true"};

TEST(ProbeServer, ALinkThatDoesNotParseFailsBeforeAnythingStarts) {
  base::TempDir dir;
  auto probed = ProbeServer(dir.path(), "ss://not-a-link", "127.0.0.1:443", 5s, kExitingCore);
  ASSERT_FALSE(probed);
  EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
}

TEST(ProbeServer, ATimeOutOfZeroFailsAtOnceAndLeavesNoFile) {
  base::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  auto probed = ProbeServer(dir.path(), kLink, "127.0.0.1:443", 0s, kExitingCore);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().message(), StartsWith("no connection within 0s ("));
  EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
}

TEST(ProbeServer, ACoreThatNeverTurnsHealthyNamesItsLastError) {
  base::TempDir dir;
  auto probed = ProbeServer(dir.path(), kLink, "127.0.0.1:443", 1500ms, kExitingCore);
  ASSERT_FALSE(probed);
  EXPECT_THAT(probed.error().message(),
              AnyOf(StartsWith("no connection within 1.5s (most recent error: "),
                    HasSubstr("(check the server, the password, and your network)")));
  EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
}

TEST(ProbeServer, ABrookLinkNeverWritesTheSingBoxFile) {
  base::TempDir dir;
  auto probed = ProbeServer(dir.path(), "brook://server?server=127.0.0.1%3A9&password=x", "127.0.0.1:443", 600ms,
                            kExitingCore);
  EXPECT_FALSE(probed);
  EXPECT_FALSE(base::ReadFile(dir.Join("sing-box-probe.json")));
}

}  // namespace
}  // namespace trelm::setup
