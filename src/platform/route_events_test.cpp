/*
 * Tests the two halves of route watching separately. The classifier gets netlink messages built by
 * hand, including chains and damaged lengths, so it needs no network change. The reader is opened
 * on a real socket, to check its descriptor flags and that Interrupt wakes a blocked Read from
 * another thread.
 */
#include "platform/route_events.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Netlink(std::uint16_t type, std::uint32_t length) {
  Bytes out(NLMSG_ALIGN(length), std::byte{0});
  nlmsghdr header{};
  header.nlmsg_len = length;
  header.nlmsg_type = type;
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

// Drops the tail but leaves the header alone, so the message claims more bytes than the batch
// holds.
Bytes Cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(RouteEventsTest, RelevanceOfEachNetlinkKind) {
  // 16 bytes of netlink header, 12 of rtmsg and 8 spare make 36, already a multiple of 4, so
  // joined messages follow each other without padding. The case cut to 20 bytes still announces
  // 36.
  const std::uint32_t body = NLMSG_LENGTH(sizeof(rtmsg)) + 8;
  struct Case {
    std::string name;
    Bytes bytes;
    bool relevant;
  };
  const std::vector<Case> cases = {
      {"new link", Netlink(RTM_NEWLINK, body), true},
      {"link gone", Netlink(RTM_DELLINK, body), true},
      {"new address", Netlink(RTM_NEWADDR, body), true},
      {"address gone", Netlink(RTM_DELADDR, body), true},
      {"new route", Netlink(RTM_NEWROUTE, body), true},
      {"route gone", Netlink(RTM_DELROUTE, body), true},
      {"neighbour", Netlink(RTM_NEWNEIGH, body), false},
      {"rule", Netlink(RTM_NEWRULE, body), false},
      {"done", Netlink(NLMSG_DONE, NLMSG_LENGTH(4)), false},
      {"empty", {}, false},
      {"a route after a neighbour", Join({Netlink(RTM_NEWNEIGH, body), Netlink(RTM_NEWROUTE, body)}),
       true},
      {"length beyond the read", Cut(Netlink(RTM_NEWROUTE, body), 20), false},
      {"length below the header", Join({Netlink(RTM_NEWNEIGH, 8), Netlink(RTM_NEWROUTE, body)}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelevantRouteEvent(c.bytes), c.relevant) << c.name;
  }
}

TEST(RouteEventsTest, TheSocketIsCloseOnExecAndInterruptEndsARead) {
  auto reader = RouteEventReader::Open();
  ASSERT_TRUE(reader) << reader.error().message();
  int close_on_exec = 0;
  // The reader does not expose its descriptor, so the test looks through the process's open
  // descriptors and picks the netlink sockets by their domain.
  for (int fd = 0; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    int domain = 0;
    socklen_t length = sizeof domain;
    const bool netlink = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                         domain == AF_NETLINK;
    if (netlink) {
      EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
      ++close_on_exec;
    }
  }
  EXPECT_GE(close_on_exec, 1);
  auto read = std::async(std::launch::async, [&] { return (*reader)->Read(); });
  // The read must still be blocked after 50 ms, which shows that Interrupt, not an early return,
  // ends it. This counts on no link, address or route change on the host meanwhile.
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  (*reader)->Interrupt();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto batch = read.get();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_TRUE(batch->interrupted);
}

}  // namespace
}  // namespace trelm::platform
