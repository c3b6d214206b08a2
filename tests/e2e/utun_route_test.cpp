// A utun device and the macOS route command, end to end in a namespace of the test's own:
// packets routed with `route add ... -interface utunN` arrive on the device with utun's
// family header, and route's answers and failures read as on macOS.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/system_command.h"
#include "platform/utun.h"
#include "supervisor/capture/tun_handle.h"
#include "supervisor/underlay/manager.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

// Gives each test an empty namespace, so the routes it adds are the only ones its lookups can meet
// apart from the system's own.
class UtunRouteTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
  }

  // Runs a macOS command inside the namespace through the seam, output combined.
  base::ProcessResult Mac(std::string_view name, std::vector<std::string> args) {
    // Standard error is joined to the output because the tests compare the whole text a command
    // prints, failures included. A command that could not be run is recorded as a failure and
    // gives a default result.
    base::ProcessSpec spec = platform::SystemCommand(name, std::move(args));
    spec.Combined();
    auto result = ns_->Run(std::move(spec));
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : base::ProcessResult{};
  }

  std::unique_ptr<NetNamespace> ns_;
};

// True when the frame is an ICMP echo request to 10.99.0.1 framed for IPv4.
bool IsEchoRequestTo10_99_0_1(std::span<const std::uint8_t> frame) {
  constexpr std::size_t kIp = platform::kUtunHeaderSize;
  // 28 bytes are the shortest IPv4 header, 20, and the ICMP header, 8. The fixed offsets read
  // below lie within them.
  if (frame.size() < kIp + 28) return false;
  // The family is a big-endian 32-bit number, and 2 is AF_INET.
  const bool inet_header = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 2;
  // The low four bits give the header's length in 4-byte words: 0x45 means 20 bytes, so the ICMP
  // type follows at 20.
  const std::size_t ip_header = (frame[kIp] & 0x0f) * 4u;
  const bool to_target = frame[kIp + 16] == 10 && frame[kIp + 17] == 99 &&
                         frame[kIp + 18] == 0 && frame[kIp + 19] == 1;
  // Protocol 1 is ICMP and type 8 an echo request. The size is checked again before the type is
  // read, since a header with options can be longer than the 20 bytes allowed for above.
  return inet_header && frame[kIp + 9] == 1 && to_target && frame.size() > kIp + ip_header &&
         frame[kIp + ip_header] == 8;
}

TEST_F(UtunRouteTest, RoutedPingArrivesOnUtunWithInetHeader) {
  std::unique_ptr<platform::Utun> utun;
  // An assertion that fails in the lambda leaves only the lambda, so the pointer is checked once
  // more outside it.
  ASSERT_TRUE(ns_->RunInside([&] {
    auto opened = platform::Utun::Open({});
    ASSERT_TRUE(opened) << opened.error().message();
    utun = std::move(*opened);
  }));
  ASSERT_TRUE(utun);
  EXPECT_TRUE(utun->name().starts_with("utun")) << utun->name();
  // Gives the system a source address for what it sends through the device.
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "198.18.0.1/32", "dev", utun->name()}));

  const auto added = Mac("/sbin/route", {"-n", "add", "-net", "10.99.0.0/24", "-interface",
                                         utun->name()});
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.output, "add net 10.99.0.0: gateway " + utun->name() + "\n");

  const auto lookup = Mac("route", {"-n", "get", "10.99.0.1"});
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_NE(lookup.output.find("  interface: " + utun->name() + "\n"), std::string::npos)
      << lookup.output;
  // The mask shows that the lookup was answered by the /24 added above.
  EXPECT_NE(lookup.output.find("       mask: 255.255.255.0\n"), std::string::npos);

  base::ProcessSpec ping;
  ping.path = "ping";
  ping.args = {"-c", "1", "-W", "1", "10.99.0.1"};
  // The ping is started and not waited for, because its request has to be read from the device
  // while it runs.
  auto pinger = ns_->Start(std::move(ping));
  ASSERT_TRUE(pinger) << pinger.error().message();

  std::vector<std::uint8_t> frame(platform::kUtunHeaderSize + utun->mtu());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool seen = false;
  // Other packets may come first, so frames are read until the request is seen or five seconds in
  // all have passed. Each wait gets only the time that is left.
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!utun->WaitReadable(left)) break;
    auto got = utun->Read(frame);
    if (!got) continue;
    // Only the bytes just read are looked at; the rest of the buffer may hold an earlier, longer
    // frame.
    seen = IsEchoRequestTo10_99_0_1(std::span(frame).first(*got));
  }
  EXPECT_TRUE(seen) << "no ICMP echo request to 10.99.0.1 read from " << utun->name();
}

// The Guardian's barrier rejects the four IPv4 quarters; the capture halves beneath it are
// seen only in netstat's table, which the Core reads as macOS writes it.
TEST_F(UtunRouteTest, TheCaptureBeneathTheBarrierIsValid) {
  // A new interface takes the default setting when it is created, so this must come before the
  // device is opened.
  ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
  std::unique_ptr<platform::Utun> utun;
  ASSERT_TRUE(ns_->RunInside([&] {
    auto opened = platform::Utun::Open({});
    ASSERT_TRUE(opened) << opened.error().message();
    utun = std::move(*opened);
  }));
  ASSERT_TRUE(utun);
  const supervisor::detail::tunHandle tun{.Name = utun->name()};
  // The check has to run in the namespace whose routes it reads. Its status is carried out through
  // the captured variable, which keeps a failed check apart from a failure to enter the namespace.
  const auto validate = [&] {
    base::Status valid = base::Ok();
    EXPECT_TRUE(ns_->RunInside([&] {
      valid = supervisor::detail::darwinUnderlayManager::Real().ValidateCapture(
          base::Context::Background(), tun);
    }));
    return valid;
  };
  // The two halves cover all of IPv4: 0 to 127 and 128 to 255 in the first byte.
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    const auto added = Mac("route", {"-n", "add", "-net", half, "-interface", utun->name()});
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  for (const char* block : {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"}) {
    const auto added = Mac("route", {"-n", "add", "-net", block, "127.0.0.1", "-reject"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  const auto beneath = validate();
  EXPECT_TRUE(beneath) << beneath.error().message();

  // The quarters stay in place and only the upper half beneath them goes, so the check must notice
  // a loss that address lookups would not show.
  const auto removed = Mac("route", {"-n", "delete", "-net", "128.0.0.0/1"});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  const auto half_gone = validate();
  ASSERT_FALSE(half_gone);
  // The missing half is named as 128.0/1, the short form of netstat's table, and the empty quotes
  // stand for no interface found.
  EXPECT_EQ(half_gone.error().message(),
            "capture_missing: IPv4 capture 128.0/1 beneath the barrier is on \"\", want \"" +
                utun->name() + "\"");
}

TEST_F(UtunRouteTest, RouteFailuresReadAsOnMacOS) {
  const std::vector<std::string> add = {"-n", "add", "-net", "10.98.0.0/24", "-interface", "lo0"};
  const auto first = Mac("route", add);
  EXPECT_EQ(first.exit_code, 0) << first.output;
  EXPECT_EQ(first.output, "add net 10.98.0.0: gateway lo0\n");

  // The same route a second time must fail. The error line and the result line are compared
  // together, so their order counts too.
  const auto again = Mac("route", add);
  EXPECT_NE(again.exit_code, 0);
  EXPECT_EQ(again.output,
            "route: writing to routing socket: File exists\n"
            "add net 10.98.0.0: gateway lo0: File exists\n");

  const auto missing = Mac("route", {"-n", "delete", "-net", "10.97.0.0/24"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_EQ(missing.output,
            "route: writing to routing socket: not in table\n"
            "delete net 10.97.0.0: not in table\n");

  const auto lookup = Mac("route", {"-n", "get", "10.97.0.1"});
  EXPECT_NE(lookup.exit_code, 0);
  EXPECT_EQ(lookup.output, "route: writing to routing socket: not in table\n");

  // A bad address ends the command with this one line; no "add net" line follows it.
  const auto bad = Mac("route", {"-n", "add", "-net", "x", "10.0.0.1"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(bad.output, "route: bad address: x\n");
}

TEST_F(UtunRouteTest, ScopedRoutesAnswerOnlyScopedLookups) {
  const auto added = Mac("route", {"-n", "add", "-ifscope", "lo0", "-net", "10.96.0.0/24",
                                   "-interface", "lo0"});
  ASSERT_EQ(added.exit_code, 0) << added.output;

  const auto scoped = Mac("route", {"-n", "get", "-ifscope", "lo0", "10.96.0.5"});
  EXPECT_EQ(scoped.exit_code, 0) << scoped.output;
  EXPECT_NE(scoped.output.find("  interface: lo0\n"), std::string::npos) << scoped.output;

  // The address lies in the route's net, but without the scope the route must not answer.
  const auto unscoped = Mac("route", {"-n", "get", "10.96.0.5"});
  EXPECT_NE(unscoped.exit_code, 0) << unscoped.output;

  const auto removed = Mac("route", {"-n", "delete", "-ifscope", "lo0", "-net", "10.96.0.0/24"});
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  // The lookup that succeeded before now finds nothing, so the delete really took the scoped route
  // away.
  const auto gone = Mac("route", {"-n", "get", "-ifscope", "lo0", "10.96.0.5"});
  EXPECT_EQ(gone.output, "route: writing to routing socket: not in table\n");
}

TEST_F(UtunRouteTest, UnknownCommandIsRefused) {
  const auto result = Mac("no-such-command", {"--dns"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, "macos-standin: unsupported command no-such-command\n");
}

}  // namespace
}  // namespace trelm
