/*
 * Checks how one read of the Core's runtime state becomes two facts, whether the Core's socket is
 * served and whether its tunnel is healthy. The read is a stub, so no Core is needed.
 */
#include "guardian/daemon/observation.h"

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/system_error.h"

namespace trelm::guardian {
namespace {

using tristate::Tristate;

TEST(ObservationTest, OnlyARefusalOrAMissingSocketProvesNoCoreServes) {
  struct Case {
    std::string name;
    base::Result<coreapi::RuntimeState> read;
    Tristate core_socket;
    Tristate tunnel_healthy;
  };
  // An answer proves the socket is served, even with the tunnel down. A refusal or a missing
  // socket proves the opposite but says nothing of the tunnel, and a time-out leaves both facts
  // Unknown.
  const std::vector<Case> cases = {
      {"a healthy Core", coreapi::RuntimeState{.TunnelHealthy = true}, Tristate::True, Tristate::True},
      {"a Core with its tunnel down", coreapi::RuntimeState{}, Tristate::True, Tristate::False},
      {"refused", base::Fail(base::Error(base::http::ErrConnectionRefused)), Tristate::False, Tristate::Unknown},
      {"no socket", base::Fail(base::Error(base::http::ErrNoSocket)), Tristate::False, Tristate::Unknown},
      {"a time-out", base::Fail(base::Error("context deadline exceeded")), Tristate::Unknown, Tristate::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto observed = ObserveThroughCoreSocket(base::Context::Background(),
                                                   [&](const base::Context&) { return c.read; });
    EXPECT_EQ(observed.CoreSocket, c.core_socket);
    EXPECT_EQ(observed.TunnelHealthy, c.tunnel_healthy);
    // The read carries no evidence for these four facts, so they stay Unknown in every case.
    EXPECT_EQ(observed.CaptureOK, Tristate::Unknown);
    EXPECT_EQ(observed.BarrierPresent, Tristate::Unknown);
    EXPECT_EQ(observed.DNSManaged, Tristate::Unknown);
    EXPECT_EQ(observed.DirectEgress, Tristate::Unknown);
  }
}

}  // namespace
}  // namespace trelm::guardian
