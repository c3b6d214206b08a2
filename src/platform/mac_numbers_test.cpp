/*
 * Runs MacErrno over a sample of errors, some renumbered by its table and some, such as ENOENT and
 * EINTR, expected back unchanged.
 */
#include "platform/mac_numbers.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace trelm::platform {
namespace {

TEST(MacNumbersTest, SocketErrorsTakeTheirMacNumbersAndClassicOnesStay) {
  struct Case {
    int native;
    int mac;
  };
  for (const Case& c : {Case{ETIMEDOUT, 60}, Case{ECONNREFUSED, 61}, Case{ENAMETOOLONG, 63},
                        Case{EAGAIN, 35}, Case{EINPROGRESS, 36}, Case{ECONNRESET, 54},
                        Case{ENOTCONN, 57}, Case{ENOENT, 2}, Case{EACCES, 13}, Case{EPIPE, 32},
                        Case{EINTR, 4}}) {
    // The native number is printed on failure to tell which case broke.
    EXPECT_EQ(MacErrno(c.native), c.mac) << c.native;
  }
}

}  // namespace
}  // namespace trelm::platform
