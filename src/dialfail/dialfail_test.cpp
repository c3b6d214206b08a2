/*
 * Checks the failure classes against errors built by hand, wrapped the way a dialer would wrap
 * them, and the choice of the dominant kind on small maps. No network is used.
 */
#include "dialfail/dialfail.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/system_error.h"
#include "hostnet/dialer.h"

namespace trelm::dialfail {
namespace {

// Adds an outer layer, so Classify has to look through the wrapping to the cause instead of at the
// top error only.
base::Error Dial(base::Error cause) { return base::Errorf("dial tcp 192.0.2.1:443: {}", cause); }

TEST(ClassifyTest, NamesEachFailureKind) {
  struct Case {
    const char* want;
    base::Error err;
  };
  // The causes sit at different depths and arrive by different means: Errorf, Wrap, WithCause and
  // WithDetail. The last entry carries only text, so nothing matches and it falls through to
  // "other".
  const Case cases[] = {
      {"unreachable", Dial(base::Errorf("connect: {}", base::ErrnoError(ENETUNREACH)))},
      {"unreachable", Dial(base::ErrnoError(EHOSTUNREACH))},
      {"refused", Dial(base::Errorf("connect: {}", base::ErrnoError(ECONNREFUSED)))},
      {"reset", Dial(base::ErrnoError(ECONNRESET))},
      {"reset", base::Wrap(base::ErrnoError(EPIPE), "write")},
      {"canceled", Dial(base::Error("operation was canceled").WithCause(base::ErrCanceled))},
      {"dns_nxdomain",
       Dial(base::Error("lookup nx.test: no such host")
                .WithDetail(hostnet::LookupError{.not_found = true}))},
      {"dns", Dial(base::Error("lookup a.test: server failure")
                       .WithDetail(hostnet::LookupError{.not_found = false}))},
      {"timeout", Dial(base::Error("i/o timeout").WithCause(base::ErrDeadlineExceeded))},
      {"timeout", base::Error(hostnet::ErrIOTimeout)},
      {"timeout", Dial(base::ErrnoError(ETIMEDOUT))},
      {"other", base::Error("socks5 reply code 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(Classify(c.err), c.want);
  }
  // nullptr selects the pointer overload, the one that maps a missing error to an empty class.
  EXPECT_EQ(Classify(nullptr), "");
}

TEST(ClassifyTest, FirstMatchWins) {
  // A refused connect after a deadline-bound context is still "refused".
  base::Error err = Dial(base::ErrnoError(ECONNREFUSED));
  // The error now matches two classes, so the result depends on the order of the tests in
  // Classify.
  err.WithCause(base::ErrDeadlineExceeded);
  EXPECT_EQ(Classify(err), "refused");
}

TEST(DominantTest, PicksLargestAndTiesSortFirst) {
  // "refused" and "timeout" tie at 3 and "refused" sorts first. The total is 3 + 3 + 1 = 7, as the
  // empty kind, the zero and the negative count are left out.
  const auto got = Dominant({{"timeout", 3}, {"refused", 3}, {"", 9}, {"dns", 0}, {"reset", -2},
                             {"other", 1}});
  EXPECT_EQ(got.kind, "refused");
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.total, 7);
  const auto none = Dominant({{"", 4}});
  EXPECT_EQ(none.kind, "");
  EXPECT_EQ(none.total, 0);
}

}  // namespace
}  // namespace trelm::dialfail
