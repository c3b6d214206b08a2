/*
 * Tests the router pairing command without a Guardian. Fake pairers return a fixed pairing or a
 * fixed refusal, a string stream captures what would be printed, and the error mapping is also
 * called directly with hand-built errors.
 */
#include "cli/setup/router_pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

// Builds a pairer that returns the given pairing and notes the role it was asked for. It keeps the
// raw role_seen pointer, so that string must outlive the pairer. The role is copied into it
// because the argument is only a view.
routerPairer answering(guardianapi::RouterConsolePair pair, std::string* role_seen) {
  return [pair, role_seen](const base::Context&,
                           std::string_view role) -> base::Result<guardianapi::RouterConsolePair> {
    *role_seen = role;
    return pair;
  };
}

TEST(RunRouterPair, ManagerWithASixCharacterCode) {
  std::string role;
  std::ostringstream out;
  // 119 is just short of two minutes, so the expected "1 minutes" pins the division that rounds
  // down, and the six-character code pins the split.
  ASSERT_TRUE(runRouterPair(
      base::Context::Background(),
      answering({.Code = "ab12cd", .ExpiresIn = 119, .RouterID = "r-7"}, &role), false, out));
  EXPECT_EQ(role, "manager");
  EXPECT_EQ(out.str(),
            "Pairing code: ab1 2cd  (valid for 1 minutes, this one pairing only)\nOn your iPhone, "
            "join this router's Wi-Fi, open trelm, tap Pair This Router, and enter the code.\nThe "
            "iPhone should show router ID r-7.\nPairing makes that iPhone this router's manager "
            "and replaces the manager paired before it.\n");
}

TEST(RunRouterPair, ViewerWithAnEightCharacterCode) {
  std::string role;
  std::ostringstream out;
  ASSERT_TRUE(runRouterPair(
      base::Context::Background(),
      answering({.Code = "ABCD1234", .ExpiresIn = 600, .RouterID = "r"}, &role), true, out));
  // The flag passed to runRouterPair is true here, which must reach the pairer as "viewer".
  EXPECT_EQ(role, "viewer");
  EXPECT_THAT(out.str(), testing::StartsWith("Pairing code: ABCD1234  (valid for 10 minutes"));
  // Searching the whole output for the word also catches a manager sentence printed anywhere else.
  EXPECT_THAT(out.str(), testing::Not(testing::HasSubstr("manager")));
}

// Builds an HTTP refusal whose status and text are the same for every code, so only Code can
// select the sentence.
base::Error refusal(std::string code) {
  base::Error err("Guardian /v1/router/pair returned 409");
  return err.WithDetail(guardianapi::HTTPError{.Status = 409, .Code = std::move(code)});
}

TEST(RouterPairError, EachCode) {
  EXPECT_EQ(routerPairError(refusal("pair_busy")).message(),
            "another pairing is in progress; wait two minutes and try again");
  EXPECT_EQ(routerPairError(refusal("pair_locked")).message(),
            "too many wrong codes were tried; pairing is locked for 10 minutes");
  EXPECT_EQ(routerPairError(refusal("router_pair_unavailable")).message(),
            "this machine is not running trelm in router mode, so there is nothing to pair with");
  EXPECT_EQ(routerPairError(refusal("router_pair_requires_root")).message(),
            "pairing gives an iPhone control of this router, so it needs root: run trelm router "
            "pair as root");
  // An unlisted code keeps the original text behind a general prefix, so no detail is lost.
  EXPECT_EQ(routerPairError(refusal("other")).message(),
            "could not start pairing: Guardian /v1/router/pair returned 409");
  base::Error absent("Guardian unavailable: connect: refused");
  // The attached detail is what selects the sentence; the message text above is not examined.
  absent.WithDetail(guardianapi::UnavailableError{});
  EXPECT_EQ(routerPairError(absent).message(),
            "trelm's Guardian is not running on this machine (start it with the trelm service)");
}

TEST(RunRouterPair, AFailureIsTheSentenceAndPrintsNothing) {
  std::ostringstream out;
  auto failed = runRouterPair(
      base::Context::Background(),
      [](const base::Context&, std::string_view) -> base::Result<guardianapi::RouterConsolePair> {
        // The pairer fails with a raw refusal, so the sentence expected below shows that
        // runRouterPair applies the mapping itself.
        return base::Fail(refusal("pair_busy"));
      },
      false, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "another pairing is in progress; wait two minutes and try again");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace trelm::cli
