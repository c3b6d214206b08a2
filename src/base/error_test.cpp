/*
 * Checks how errors carry their causes: wrapping and joining compose the text layer by layer,
 * while Is and As look through those layers for a sentinel or a typed detail. The last test covers
 * Result, which holds either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

inline const Sentinel ErrTestBlocked{"blocked"};
// Same words as ErrTestBlocked on purpose, so a lookup that compared texts would confuse the two.
inline const Sentinel ErrTestOther{"blocked"};

struct Code {
  std::string code;
};

TEST(Error, WrapAndErrorfKeepCausesTestable) {
  Error wrapped = Wrap(Error(ErrTestBlocked), "start Core");
  EXPECT_EQ(wrapped.message(), "start Core: blocked");
  Error outer = Errorf("run {}: {}", 3, wrapped);
  EXPECT_EQ(outer.message(), "run 3: start Core: blocked");
  EXPECT_TRUE(Is(outer, ErrTestBlocked));
  // Identity, not text: a sentinel with the same words is another failure.
  EXPECT_FALSE(Is(outer, ErrTestOther));
  // An error made from plain text has no sentinel attached, even when the words match one.
  EXPECT_FALSE(Is(Error("blocked"), ErrTestBlocked));
}

TEST(Error, JoinPutsOneErrorPerLineAndKeepsEach) {
  Error joined = Join({Error("first"), Wrap(Error(ErrTestBlocked), "second")});
  EXPECT_EQ(joined.message(), "first\nsecond: blocked");
  EXPECT_TRUE(Is(joined, ErrTestBlocked));
}

TEST(Error, AsFindsPayloadThroughChain) {
  Error inner("bad start");
  inner.WithDetail(Code{"core_start_failed"});
  Error outer = Wrap(inner, "up");
  const Code* code = As<Code>(outer);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, "core_start_failed");
  // The lookup goes by type: only a Code was attached, so asking for an int yields null.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Error, WithSentinelKeepsText) {
  Error err("dial tcp: i/o timeout");
  err.WithSentinel(ErrTestBlocked);
  EXPECT_EQ(err.message(), "dial tcp: i/o timeout");
  EXPECT_TRUE(Is(Wrap(err, "x"), ErrTestBlocked));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Fail(Errorf("odd number {}", n));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd number 3");
}

}  // namespace
}  // namespace trelm::base
