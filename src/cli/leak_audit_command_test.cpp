#include "cli/leak_audit_command.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "cli/run_in_process_test.h"
#include "cli/tree.h"
#include "cli/unavailable.h"

namespace trelm::cli {
namespace {

InProcessRun LeakAudit(std::vector<std::string> args) {
  args.insert(args.begin(), "leak-audit");
  return RunTrelmInProcess(std::move(args));
}

TEST(LeakAuditCommandTest, TheFlagChecksInOrder) {
  const std::string needs =
      "an active probe needs --probe-url, --expected-ip, and a wrapped maintenance command";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--operation", "Upgrade", "--duration", "0s"},
       "--operation must be test, install, upgrade, or reset"},
      {{"--duration", "10m1s", "--target", "127.0.0.1"},
       "--duration must be positive and at most 10 minutes"},
      {{"--duration", "0s"}, "--duration must be positive and at most 10 minutes"},
      {{"--target", "10.0.0.1", "--target", "fe80::1%en0"},
       "--target requires a unicast IP address without a zone"},
      {{"--target", "10.0.0.1"},
       "Wi-Fi interface was not found; specify the physical interface with --interface"},
      {{"--interface", "en0", "--probe-url", "http://192.0.2.10/ip", "--expected-ip", "203.0.113.7"},
       needs},
      {{"--interface", "en0", "--probe-url", "ftp://192.0.2.10/ip", "--expected-ip", "203.0.113.7",
        "--", "true"},
       "--probe-url requires an HTTP(S) URL without credentials, query, or fragment"},
  };
  for (const auto& [args, message] : cases) {
    const InProcessRun ran = LeakAudit(args);
    EXPECT_EQ(ran.code, 1) << message;
    EXPECT_EQ(ran.out, "");
    EXPECT_THAT(ran.logged, testing::ElementsAre(message));
  }
  // Ten minutes exactly passes the checks; the wrapper is what this build lacks.
  const InProcessRun wrapped = LeakAudit({"--interface", "en0", "--duration", "10m", "--", "true"});
  EXPECT_EQ(wrapped.code, kUnavailableExitCode);
  EXPECT_EQ(wrapped.err, "trelm leak-audit -- command is not available in this build\n");
}

}  // namespace
}  // namespace trelm::cli
