/*
 * Checks that the JSON form is a quoted string for known values and that an out-of-range value
 * such as 7 reads as unknown.
 */
#include "tristate/tristate.h"

#include <gtest/gtest.h>

namespace trelm::tristate {
namespace {

TEST(Tristate, TextAndJsonAreAlwaysStrings) {
  EXPECT_EQ(MarshalJSON(FromBool(false)), "\"false\"");
  EXPECT_EQ(MarshalJSON(FromBool(true)), "\"true\"");
  EXPECT_EQ(MarshalJSON(Tristate::Unknown), "\"unknown\"");
  EXPECT_EQ(String(static_cast<Tristate>(7)), "unknown");
  EXPECT_EQ(MarshalJSON(static_cast<Tristate>(7)), "\"unknown\"");
}

}  // namespace
}  // namespace trelm::tristate
