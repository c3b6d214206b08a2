#include "support/protection_proof.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/strings.h"

namespace trelm::testsupport {
namespace {

using namespace std::chrono_literals;

// IEEE 802 local experimental EtherType: no stack on either end takes it for traffic.
constexpr std::uint16_t kMarkerEtherType = 0x88b5;
constexpr char kNotMarker[] = "not ether proto 0x88b5";
// ICMPv6 (next header 58, or 0 for the hop-by-hop header listener reports carry) from a
// link-local or the unspecified source to a link-scope multicast group; and neighbour discovery
// (router and neighbour solicitations and advertisements, redirects: types 133-137), which a
// node sends only with hop limit 255 and accepts only so, hence never beyond the link. A
// neighbour's reachability probe is unicast: the gateway sends one a few seconds after it
// answered the client.
constexpr char kIPv6LinkControl[] =
    "(ip6 dst net ff02::/16 and (ip6 src net fe80::/10 or ip6 src host ::) and "
    "(ip6 proto 58 or ip6 proto 0)) or "
    "(ip6 proto 58 and ip6[7] == 255 and ip6[40] >= 133 and ip6[40] <= 137)";
// How long tcpdump may take to capture a marker once started, and to end once interrupted.
constexpr auto kMarkerLimit = 15s;
constexpr auto kMarkerResend = 100ms;
constexpr auto kExitLimit = 10s;
constexpr auto kReadLimit = 30s;

std::atomic<int> capture_count = 0;

// spec run in ns's network namespace alone. tcpdump looks up its user in /etc/passwd; in a
// namespace's own mount namespace (an overlay on /etc) that lookup would pin the file as it was,
// hiding users a test adds later.
base::ProcessSpec InNetworkOf(const NetNamespace& ns, base::ProcessSpec spec) {
  std::vector<std::string> args = {"--net=/run/netns/" + ns.name(), "--", spec.path};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.path = "nsenter";
  spec.args = std::move(args);
  return spec;
}

// "not (host a or host b …)".
std::string NotToOrFrom(const std::vector<std::string>& servers) {
  std::vector<std::string> hosts;
  for (const std::string& server : servers) hosts.push_back("host " + server);
  return "not (" + base::JoinStrings(hosts, " or ") + ")";
}

}  // namespace

std::string RoutingTables(NetNamespace& ns) {
  std::string out;
  for (const std::vector<std::string>& show : std::vector<std::vector<std::string>>{
           {"ip", "-4", "route", "show", "table", "all"},
           {"ip", "-6", "route", "show", "table", "all"},
           {"ip", "-4", "rule", "show"},
           {"ip", "-6", "rule", "show"}}) {
    auto shown = ns.Exec(show);
    EXPECT_TRUE(shown) << shown.error().message();
    out += base::JoinStrings(show, " ") + ":\n" +
           (shown ? *shown : "failed: " + shown.error().message()) + "\n";
  }
  return out;
}

PhysicalCapture::PhysicalCapture(NetNamespace& ns, std::string interface, std::string pcap_path)
    : ns_(ns), interface_(std::move(interface)), pcap_path_(std::move(pcap_path)) {}

PhysicalCapture::~PhysicalCapture() {
  if (tcpdump_) (void)tcpdump_->Kill();
}

base::Result<std::unique_ptr<PhysicalCapture>> PhysicalCapture::Start(NetNamespace& ns,
                                                                      std::string interface,
                                                                      std::string pcap_path) {
  std::unique_ptr<PhysicalCapture> capture(
      new PhysicalCapture(ns, std::move(interface), std::move(pcap_path)));
  // Immediate mode with a packet-buffered file: each packet reaches the file as it is seen,
  // not when a kernel buffer block fills or times out (a stop would lose that block).
  base::ProcessSpec spec{.path = "tcpdump",
                         .args = {"-i", capture->interface_, "-n", "-U", "--immediate-mode", "-s",
                                  "128", "-w", capture->pcap_path_}};
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = base::Output::Lines([log = capture->log_](std::string_view line) {
    std::lock_guard lock(log->mu);
    log->text += std::string(line) + "\n";
  });
  auto started = base::Process::Start(base::Context::Background(), InNetworkOf(ns, std::move(spec)));
  if (!started) return base::Fail(base::Wrap(started.error(), "start tcpdump"));
  capture->tcpdump_ = std::move(*started);
  if (auto live = capture->AwaitMarker("start"); !live) return base::Fail(live.error());
  return capture;
}

base::Status PhysicalCapture::Stop() {
  if (stopped_) return base::Ok();
  stopped_ = true;
  if (!tcpdump_->Running()) {
    return base::Fail(base::Errorf("tcpdump ended before the capture was stopped: {}", Messages()));
  }
  auto drained = AwaitMarker("stop");
  (void)tcpdump_->Signal(SIGINT);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kExitLimit);
  auto ended = tcpdump_->Wait(ctx);
  cancel();
  if (!ended) {
    (void)tcpdump_->Kill();
    tcpdump_->Wait();
    return base::Fail(base::Errorf("tcpdump did not end on SIGINT: {}", Messages()));
  }
  return drained;
}

// Read while tcpdump still writes, the file may end inside the record being written: its
// packet header and data go out in more than one write when they cross stdio's buffer. What
// comes before that record is whole, and the record itself is read once the capture stops.
bool PhysicalCapture::EndsInARecordBeingWritten(const base::ProcessResult& read) const {
  return !stopped_ && read.error_output.find("truncated dump file") != std::string::npos;
}

std::vector<std::string> PhysicalCapture::Packets(const std::string& filter) {
  base::ProcessSpec spec{.path = "tcpdump",
                         .args = {"-r", pcap_path_, "-n", "-tt",
                                  "(" + filter + ") and " + kNotMarker}};
  spec.stderr_to = base::Output::Capture();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kReadLimit);
  auto read = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!read || !(read->Success() || EndsInARecordBeingWritten(*read))) {
    const std::string why = read ? read->output + read->error_output : read.error().message();
    ADD_FAILURE() << "the capture " << pcap_path_ << " cannot be read: " << why;
    return {"capture unreadable: " + why};
  }
  std::vector<std::string> lines;
  for (auto line : base::Split(read->output, "\n")) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> PhysicalCapture::Leaks(const std::vector<std::string>& servers) {
  return Packets(NotToOrFrom(servers));
}

std::vector<std::string> PhysicalCapture::LeaksBesideIPv6LinkControl(
    const std::vector<std::string>& servers) {
  return Packets(NotToOrFrom(servers) + " and not (" + kIPv6LinkControl + ")");
}

std::string PhysicalCapture::Messages() {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

base::Status PhysicalCapture::SendMarker(const std::string& text) {
  base::Status sent = base::Ok();
  auto entered = ns_.RunInside([&] {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      sent = base::Fail(base::Errorf("packet socket: {}", std::strerror(errno)));
      return;
    }
    base::Defer close_fd([&] { ::close(fd); });
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(kMarkerEtherType);
    to.sll_ifindex = static_cast<int>(::if_nametoindex(interface_.c_str()));
    to.sll_halen = ETH_ALEN;
    std::memset(to.sll_addr, 0xff, ETH_ALEN);
    if (to.sll_ifindex == 0) {
      sent = base::Fail(base::Errorf("no interface {}", interface_));
      return;
    }
    if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0) {
      sent = base::Fail(base::Errorf("send marker on {}: {}", interface_, std::strerror(errno)));
    }
  });
  if (!entered) return entered;
  return sent;
}

base::Status PhysicalCapture::AwaitMarker(const std::string& what) {
  const std::string marker =
      fmt::format("trelm-capture-marker {}-{} {}", ::getpid(), ++capture_count, what);
  // Only bytes written after the marker was first sent can hold it; a long capture is not
  // read whole at every look.
  std::error_code size_error;
  const auto size = std::filesystem::file_size(pcap_path_, size_error);
  const std::size_t from = size_error ? 0 : size;
  const auto until = std::chrono::steady_clock::now() + kMarkerLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (!tcpdump_->Running()) {
      return base::Fail(base::Errorf("tcpdump on {} ended: {}", interface_, Messages()));
    }
    if (auto sent = SendMarker(marker); !sent) return sent;
    const auto resend = std::chrono::steady_clock::now() + kMarkerResend;
    while (std::chrono::steady_clock::now() < resend) {
      if (FileHolds(marker, from)) return base::Ok();
      std::this_thread::sleep_for(10ms);
    }
  }
  return base::Fail(base::Errorf("the {} marker never reached the capture of {}: {}", what,
                                 interface_, Messages()));
}

bool PhysicalCapture::FileHolds(const std::string& text, std::size_t from) {
  std::ifstream in(pcap_path_, std::ios::binary);
  if (!in || !in.seekg(static_cast<std::streamoff>(from))) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return bytes.find(text) != std::string::npos;
}

double EpochSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace trelm::testsupport
