// `trelm status` byte for byte: each case under testdata/status is a Guardian status document
// and, when the Core answered, its status report, as the two sockets send them, and the text
// the command prints for them at a fixed moment. TRELM_UPDATE_GOLDENS=1 rewrites the texts,
// for a change that is meant.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/protection/status_render.h"
#include "platform/os.h"
#include "trelm_test_paths.h"

namespace trelm::cli {
namespace {

const std::string kDir = std::string(TRELM_SOURCE_DIR) + "/src/cli/protection/testdata/status/";
// Two o'clock UTC on 15 December 2026; the documents' times are a little before it.
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1797300000));

clientStatusReport readCase(const std::string& name) {
  auto guardian_text = base::ReadFile(kDir + name + ".guardian.json");
  EXPECT_TRUE(guardian_text) << name;
  auto guardian = guardianapi::ParseStatus(guardian_text.value_or("{}"));
  EXPECT_TRUE(guardian) << name;
  std::optional<stats::Report> core;
  if (auto core_text = base::ReadFile(kDir + name + ".core.json")) {
    auto parsed = stats::ParseReport(*core_text);
    EXPECT_TRUE(parsed) << name;
    if (parsed) core = std::move(*parsed);
  }
  return assembleClientStatusReportWithCoreForPlatform(
      guardian.value_or(guardianapi::Status{}), core, core ? "local_status_socket" : "unavailable",
      platform::kOS);
}

class StatusGolden : public testing::TestWithParam<std::string> {};

TEST_P(StatusGolden, TheTextMatchesItsFile) {
  const std::string text = renderClientStatus(readCase(GetParam()), kNow);
  const std::string path = kDir + GetParam() + ".txt";
  if (std::getenv("TRELM_UPDATE_GOLDENS") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
    return;
  }
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden) << path;
  EXPECT_EQ(text, *golden);
}

// Protected with one transport; with failover, a UDP transport, failing rules and notices;
// an unhealthy tunnel the Guardian has seen go down; the Core restarting behind the kill switch.
INSTANTIATE_TEST_SUITE_P(Cases, StatusGolden,
                         testing::Values("protected", "failover_and_notices", "tunnel_unhealthy",
                                         "core_restarting"));

}  // namespace
}  // namespace trelm::cli
