#include "tun/reactor_records.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

namespace trelm::tun {
namespace {

namespace asio = boost::asio;

// Anonymous memory only: the code the test runs for the first time is resident too.
std::size_t AnonymousBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string key;
  std::size_t kilobytes = 0;
  while (rollup >> key) {
    if (key == "Anonymous:" && rollup >> kilobytes) return kilobytes * 1024;
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// A burst of connections as the loop sees them: each sets up with an object of its own and
// has its descriptor watched; then all of them end. What the setups took must go back to
// the system; only the reactor's records (a small part) may stay.
TEST(ReactorRecordsTest, MemoryOfABurstsSetupsGoesBackOnceItEnds) {
  constexpr std::size_t kConnections = 600;
  constexpr std::size_t kSetupBytes = 1000;
  asio::io_context io{1};
  // Everything the burst keeps track with is in place (and resident) before it starts.
  std::vector<std::unique_ptr<char[]>> setups(kConnections);
  std::vector<std::optional<asio::posix::stream_descriptor>> watched(kConnections);
  ::malloc_trim(0);
  const std::size_t before = AnonymousBytes();
  ASSERT_GT(before, 0u);

  for (std::size_t i = 0; i < kConnections; ++i) {
    CoverReactorRecords(io, i + 1);
    setups[i] = std::make_unique<char[]>(kSetupBytes);
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    boost::system::error_code ec;
    watched[i].emplace(io);
    watched[i]->assign(fd, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  for (auto& descriptor : watched) descriptor.reset();
  for (auto& setup : setups) setup.reset();
  ::malloc_trim(0);

  const std::size_t after = AnonymousBytes();
  const std::size_t kept = after > before ? after - before : 0;
  EXPECT_LT(kept, kConnections * kSetupBytes / 2) << kept << " bytes stayed resident";
}

}  // namespace
}  // namespace trelm::tun
