// The leak check's capture, for real: its exemption for IPv6 link control (neighbour discovery
// never leaves the link, whoever sends it and to whom, so it is no leak; any other ICMPv6 is),
// and its reads of a file that tcpdump is still writing.
#include "support/protection_proof.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <tuple>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "wait_until.h"
#include "support/netns.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testsupport::NetNamespace;

constexpr char kClient6[] = "fd00:204::1";
constexpr char kNeighbour6[] = "fd00:204::2";
constexpr char kAbsent6[] = "fd00:204::99";

struct Sent {
  std::uint8_t type;
  int hop_limit;
  std::string target;  // a neighbour solicitation's
};

// ICMPv6 from the neighbour to the client through a raw socket (the kernel fills in the checksum).
base::Status SendICMPv6(NetNamespace& neighbour, const std::vector<Sent>& messages) {
  base::Status result = base::Ok();
  auto entered = neighbour.RunInside([&] {
    const int fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
      result = base::Fail(base::Error("raw ICMPv6 socket"));
      return;
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, kClient6, &to.sin6_addr);
    for (const Sent& message : messages) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &message.hop_limit, sizeof(message.hop_limit));
      std::array<std::uint8_t, 24> body{};
      body[0] = message.type;
      if (!message.target.empty()) ::inet_pton(AF_INET6, message.target.c_str(), &body[8]);
      const std::size_t length = message.target.empty() ? 8 : body.size();
      if (::sendto(fd, body.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
        result = base::Fail(base::Error("sendto"));
      }
    }
    ::close(fd);
  });
  return entered ? result : entered;
}

// A client whose link "en0" leads to a neighbour, and a capture's folder.
class PhysicalCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto client = NetNamespace::Create();
    auto neighbour = NetNamespace::Create();
    ASSERT_TRUE(client && neighbour);
    client_ = std::move(*client);
    neighbour_ = std::move(*neighbour);
    ASSERT_TRUE(client_->AddVeth({"en0", ""}, {"lan0", ""}, neighbour_.get()));
  }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> neighbour_;
  base::TempDir dir_;
};

TEST_F(PhysicalCaptureTest, NeighbourDiscoveryIsLinkControlAndOtherICMPv6AtHopLimit255IsALeak) {
  if (IsSkipped()) return;
  for (auto& [ns, device, address] : {std::tuple{client_.get(), "en0", kClient6},
                                      std::tuple{neighbour_.get(), "lan0", kNeighbour6}}) {
    ASSERT_TRUE(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0"}));
    ASSERT_TRUE(ns->Exec({"ip", "-6", "addr", "add", std::string(address) + "/64", "dev", device, "nodad"}));
  }
  auto capture = testsupport::PhysicalCapture::Start(*client_, "en0", dir_.Join("en0.pcap"));
  ASSERT_TRUE(capture) << capture.error().message();

  // A reachability probe as a gateway sends it (unicast, hop limit 255, answered by a unicast
  // advertisement); an echo request at hop limit 255 (answered too); a solicitation at hop
  // limit 64, which no node may take for neighbour discovery.
  ASSERT_TRUE(SendICMPv6(*neighbour_, {{ND_NEIGHBOR_SOLICIT, 255, kClient6},
                                       {ICMP6_ECHO_REQUEST, 255, ""},
                                       {ND_NEIGHBOR_SOLICIT, 64, kAbsent6}}));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        return !(*capture)->Packets("icmp6 and ip6[40] == 136").empty() &&
               !(*capture)->Packets("icmp6 and ip6[40] == 129").empty();
      },
      10s))
      << "the client answered neither the probe nor the echo";
  ASSERT_TRUE((*capture)->Stop()) << (*capture)->Messages();

  const std::string leaks = base::JoinStrings((*capture)->LeaksBesideIPv6LinkControl({"203.0.113.30"}), "\n");
  EXPECT_THAT(leaks, HasSubstr("echo request"));
  EXPECT_THAT(leaks, HasSubstr("echo reply"));
  EXPECT_THAT(leaks, HasSubstr(std::string("who has ") + kAbsent6));
  EXPECT_THAT(leaks, Not(HasSubstr(std::string("who has ") + kClient6)));
  EXPECT_THAT(leaks, Not(HasSubstr("neighbor advertisement")));
}

// A read of the running capture may meet the record tcpdump is writing, cut short; what comes
// before it counts. Once the capture has stopped, a file that ends short is unreadable.
TEST_F(PhysicalCaptureTest, ARunningCaptureIsReadUpToTheRecordBeingWrittenAndAStoppedOneWhole) {
  if (IsSkipped()) return;
  const std::string pcap = dir_.Join("en0.pcap");
  auto capture = testsupport::PhysicalCapture::Start(*client_, "en0", pcap);
  ASSERT_TRUE(capture) << capture.error().message();
  // Part of a record's 16-byte header, as a write that crossed stdio's buffer leaves it; the
  // capture's next record is written over it.
  const auto cut_record = [&] { std::ofstream(pcap, std::ios::app | std::ios::binary) << std::string(10, '\x01'); };

  cut_record();
  EXPECT_THAT((*capture)->Packets("udp port 9"), IsEmpty());
  ASSERT_TRUE((*capture)->Stop()) << (*capture)->Messages();
  EXPECT_THAT((*capture)->Packets("udp port 9"), IsEmpty()) << "the stop's own record covered the cut one";

  cut_record();
  EXPECT_NONFATAL_FAILURE((*capture)->Packets("udp port 9"), "truncated dump file");
}

}  // namespace
}  // namespace trelm
