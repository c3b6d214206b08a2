/*
 * Checks the audit's sources against real state instead of fakes: property lists written to a
 * temporary directory, the test's own process, and sockets it opens on loopback. The socket test
 * goes one layer below sockaudit, reading and parsing the tables directly, so a wrong address or
 * owner shows up there before any report is built. Collect, CollectRemotes and PortHolders are not
 * called here.
 */
#include "sockaudit/sockaudit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "appattr/pcb.h"
#include "base/file.h"
#include "platform/socket_list.h"

namespace trelm::sockaudit {
namespace {

// A failed ASSERT returns from this helper only; the calling test goes on and then fails on the
// flags it reads.
void WritePlist(const std::string& bundle, const std::string& content) {
  std::filesystem::create_directories(bundle + "/Contents");
  ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", content));
}

TEST(BundleFlags, ReadsInfoPlistOfEachKind) {
  base::TempDir dir;
  WritePlist(dir.Join("Agent.app"),
             "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>LSUIElement</key>\n<true/>\n</dict></plist>\n");
  WritePlist(dir.Join("Daemon.app"),
             "<plist><dict><key>LSBackgroundOnly</key><string>YES</string></dict></plist>");
  WritePlist(dir.Join("Plain.app"), "<plist><dict></dict></plist>");
  // This file is readable but has neither accepted marker, so it must give nothing, unlike
  // Plain.app, which is a valid list with both flags false.
  WritePlist(dir.Join("Junk.app"), "not a property list");
  // bplist00 with one dictionary {LSUIElement: true}.
  static constexpr char kBinary[] = "bplist00\xd1\x01\x02[LSUIElement\x09\x00\x08\x00\x0b\x00\x17"
                           "\x00\x00\x00\x00\x00\x00\x02\x01"
                           "\x00\x00\x00\x00\x00\x00\x00\x03"
                           "\x00\x00\x00\x00\x00\x00\x00\x00"
                           "\x00\x00\x00\x00\x00\x00\x00\x18";
  // The explicit size keeps the zero bytes inside the data, where a plain C-string conversion
  // would stop at the first one; the 1 taken off is the literal's terminator.
  const std::string binary(kBinary, sizeof kBinary - 1);
  WritePlist(dir.Join("Binary.app"), binary);
  using appattr::BundleFlags;
  // The qualifier picks the function, because the using-declaration above makes the bare name mean
  // the flags struct.
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Agent.app")), (BundleFlags{true, false}));
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Daemon.app")), (BundleFlags{false, true}));
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Plain.app")), (BundleFlags{false, false}));
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Binary.app")), (BundleFlags{true, false}));
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Junk.app")), std::nullopt);
  EXPECT_EQ(sockaudit::BundleFlags(dir.Join("Missing.app")), std::nullopt);
}

TEST(LookupProcess, ThisProcessAndAGoneOne) {
  const auto self = LookupProcess(::getpid());
  ASSERT_TRUE(self);
  // The expected path comes from the /proc link to the running executable, so this check needs a
  // system that provides it.
  EXPECT_EQ(self->ExecPath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->PPID, ::getppid());
  EXPECT_TRUE(ProcessAlive(1));  // also when signal 0 is refused
  // Zero and negative values must be turned away before signal 0 is tried: kill(0, 0) addresses
  // the caller's own process group and would succeed.
  EXPECT_FALSE(LookupProcess(0));
  EXPECT_FALSE(LookupProcess(-5));
  // Far above 4194304, the highest pid limit Linux allows, so no process can have it.
  EXPECT_FALSE(LookupProcess(0x3ffffff0));
}

// The live socket list holds this process's own loopback connection, both ends, with the
// owning process and the addresses in place.
TEST(SocketList, LiveTcpAndUdpSocketsOfThisProcess) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, so bind picks a free one and getsockname has to read it back
  // before anyone can connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // This succeeds without an accept, because the kernel completes the handshake and keeps the
  // connection in the listen queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing and needs no receiver. It fixes the remote port and
  // assigns a local one, which gives the lookup below both ports to match.
  ASSERT_EQ(::connect(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in udp_local{};
  len = sizeof udp_local;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&udp_local), &len);

  // Both ports name the socket: the machine's list may hold another socket on the same
  // local port (a closed connection of another process waiting out its time, say).
  const auto find = [](std::string_view table, std::uint16_t port,
                       std::uint16_t remote_port) -> std::optional<appattr::PCB> {
    auto bytes = platform::ReadSocketList(table);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return std::nullopt;
    auto pcbs = appattr::ParsePcbList(*bytes);
    EXPECT_TRUE(pcbs) << pcbs.error().message();
    if (!pcbs) return std::nullopt;
    for (const appattr::PCB& pcb : *pcbs) {
      if (pcb.LocalPort == port && pcb.RemotePort == remote_port) return pcb;
    }
    return std::nullopt;
  };
  const base::IPAddr loopback = base::IPAddr::From4({127, 0, 0, 1});
  // The table entries hold ports in host order, hence ntohs. Local then remote selects the
  // client's end; the accepted end has the same two ports swapped.
  const auto tcp = find(platform::kTcpSocketList, ntohs(local.sin_port), ntohs(addr.sin_port));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->EPID, ::getpid());
  EXPECT_EQ(tcp->LastPID, ::getpid());
  EXPECT_EQ(tcp->LocalAddr, loopback);
  EXPECT_EQ(tcp->RemoteAddr, loopback);
  EXPECT_FALSE(tcp->BoundToInterface);
  const auto datagram = find(platform::kUdpSocketList, ntohs(udp_local.sin_port), ntohs(addr.sin_port));
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->EPID, ::getpid());
  // A list name other than the TCP and UDP ones is expected to fail, not to come back empty.
  EXPECT_FALSE(platform::ReadSocketList("net.inet.raw.pcblist_n"));
  ::close(udp);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace trelm::sockaudit
