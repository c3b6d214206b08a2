/*
 * Pins the limits of the delivery verdict and the exact JSON of the warning that a stalled verdict
 * produces.
 */
#include "stats/delivery.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::stats {
namespace {

TEST(DeliveryTest, JudgeDelivery) {
  struct Case {
    std::int64_t attempts, failures;
    DeliveryVerdict want;
  };
  // Each limit is tried from both sides: 19 attempts are too few even when all fail, 20 are
  // enough, and failures below zero or above the attempts give no verdict.
  const Case cases[] = {
      {0, 0, DeliveryUnknown},   {19, 19, DeliveryUnknown}, {20, 19, DeliveryStalled},
      {20, 20, DeliveryStalled}, {20, 18, DeliveryFlowing}, {20, 0, DeliveryFlowing},
      {20, 21, DeliveryUnknown}, {20, -1, DeliveryUnknown},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.attempts << " attempts, " << test.failures << " failures");
    EXPECT_EQ(JudgeDelivery(test.attempts, test.failures), test.want);
  }
}

TEST(DeliveryTest, OnlyAStalledVerdictWarns) {
  // 49 of 50 is 0.98, which would be judged stalled, so these two lines show that the verdict
  // passed in counts and not the numbers.
  EXPECT_EQ(DeliveryWarning(DeliveryUnknown, 50, 49), std::nullopt);
  EXPECT_EQ(DeliveryWarning(DeliveryFlowing, 50, 49), std::nullopt);
  const std::optional<Warning> warning = DeliveryWarning(DeliveryStalled, 50, 49);
  ASSERT_TRUE(warning.has_value());
  auto text = base::json::Encode(ToJson(*warning));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"name\":\"tunnel_not_delivering\",\"severity\":\"warn\",\"detail\":\"the tunnel's own health "
            "check passes, but 49 of the last 50 connections through it failed — the tunnel most likely "
            "cannot carry data\",\"hint\":\"the health check only proves a connection can be opened, not "
            "that data flows; start with trelm explain \\u003ca domain you cannot open\\u003e to see the "
            "verdict, then look at the server or switch to another line\"}");
}

}  // namespace
}  // namespace trelm::stats
