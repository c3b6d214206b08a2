/*
 * Drives `CorePathRecovery` with a fake post function in place of the Core's socket. The fake
 * records each request and numbers its snapshots by how many it has received, so a recovery ID
 * tells which call produced an answer. One object serves the whole test, so the steps depend on
 * their order.
 */
#include "guardian/underlay/core_recovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::guardian::underlay {
namespace {

TEST(CorePathRecoveryTest, ChecksTheRequestAndAsksTheCoreOncePerGeneration) {
  std::vector<guardianapi::RecoveryRequest> posted;
  bool fail = false;
  // Captures by reference, so `fail` can be switched between requests and `posted` inspected
  // afterwards.
  CorePathRecovery recovery([&](const base::Context&, const guardianapi::RecoveryRequest& r) {
    posted.push_back(r);
    coreapi::PathRecoveryReply reply{.Snapshot = {.RecoveryID = "recovery-" +
                                                                std::to_string(posted.size()),
                                                  .State = "succeeded",
                                                  .Reason = r.Reason,
                                                  .Generation = r.Generation,
                                                  .Detail = "route change via en0"}};
    // The snapshot still says "succeeded" here, so the failure has to be taken from `Result`
    // alone.
    if (fail) reply.Result = base::Fail(base::Error("transport_unavailable: "));
    return reply;
  });
  const auto ctx = base::Context::Background();
  for (const auto& bad : std::vector<guardianapi::RecoveryRequest>{
           {"wifi_changed", "abc"}, {"underlay_changed", "-leading"}, {"", ""},
           {"underlay_changed", std::string(129, 'a')}}) {
    auto refused = recovery.RequestPathRecovery(ctx, bad);
    ASSERT_FALSE(refused) << bad.Reason << " " << bad.Generation;
  }
  EXPECT_TRUE(posted.empty()) << "an invalid request never reaches the Core";

  auto first = recovery.RequestPathRecovery(ctx, {" underlay_changed ", "0123456789abcdef"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->RecoveryID, "recovery-1");
  EXPECT_EQ(first->Detail, "") << "published snapshots are redacted";
  // Without the spaces this is the same request once validated, and its generation is already
  // stored, so the count stays at one.
  auto again = recovery.RequestPathRecovery(ctx, {"underlay_changed", "0123456789abcdef"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RecoveryID, "recovery-1");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (guardianapi::RecoveryRequest{"underlay_changed", "0123456789abcdef"}));

  fail = true;
  EXPECT_FALSE(recovery.RequestPathRecovery(ctx, {"underlay_changed", "fedcba9876543210"}));
  fail = false;
  // The refused call was the second post and stored nothing, so this one reaches the fake as the
  // third.
  auto retried = recovery.RequestPathRecovery(ctx, {"underlay_changed", "fedcba9876543210"});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->RecoveryID, "recovery-3") << "a failed recovery is asked again";
}

}  // namespace
}  // namespace trelm::guardian::underlay
