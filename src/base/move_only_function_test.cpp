/*
 * Checks that MoveOnlyFunction accepts a move-only callable, hands it on when moved and destroys
 * it when reset.
 */
#include "base/move_only_function.h"

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(MoveOnlyFunction, HoldsACallableThatCannotBeCopied) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  MoveOnlyFunction<void(std::string)> deliver(
      [promise = std::move(promise)](std::string text) mutable { promise.set_value(std::move(text)); });
  MoveOnlyFunction<void(std::string)> moved = std::move(deliver);
  // Moving transfers the owning pointer, so the source is left empty and must not be called.
  EXPECT_FALSE(deliver);
  ASSERT_TRUE(moved);
  moved("delivered");
  EXPECT_EQ(future.get(), "delivered");
}

TEST(MoveOnlyFunction, ResettingReleasesWhatTheCallableOwns) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  MoveOnlyFunction<int()> read([owned = std::move(owned)] { return *owned; });
  EXPECT_EQ(read(), 7);
  read = nullptr;
  // Assigning nullptr moves in an empty holder, which destroys the lambda and its captured
  // pointer, the only owner.
  EXPECT_FALSE(read);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace trelm::base
