/*
 * Sends a round of traffic that can be picked out of a packet capture and remembers how it will
 * look. Fire runs three senders in parallel under one deadline. The two that dial bind their own
 * port inside the dial's setup hook and hand it to MarkFlow, while the DNS sender stores its
 * random name before looking it up. A sender that fails simply returns without reporting an error.
 * Marks and reached times pile up from round to round behind one mutex, and readers get copies.
 */
#include "leakserve/canary.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "base/crypto.h"
#include "base/host_port.h"
#include "base/system_error.h"
#include "base/url.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "leakcheck/records.h"
#include "leakserve/https_get.h"

namespace trelm::leakserve {
namespace {

constexpr std::uint32_t kStunCookie = 0x2112A442;
constexpr std::uint16_t kPaddingAttribute = 0x8888;

// High byte first, in network order: 1180 is 0x049C and goes out as 04 9C. The string must already
// reach at + 1, since indexing does not grow it.
void put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

std::string hostOf(std::string_view address) {
  auto split = base::SplitHostPort(address);
  return split ? std::string(split->host) : std::string(address);
}

CanaryTargets targetsFrom(const leakcheck::EndpointDisclosure& e) {
  CanaryTargets t;
  if (auto url = base::ParseURL(e.Trace)) {
    t.TLSHost = url->Hostname();
    t.HTTPSAddr = base::JoinHostPort(t.TLSHost, "443");
    const auto dot = t.TLSHost.find('.');
    t.DNSSuffix = dot == std::string::npos ? "." + t.TLSHost : t.TLSHost.substr(dot);
  }
  t.UDPAddr = e.STUN.starts_with("stun:") ? e.STUN.substr(5) : e.STUN;
  return t;
}

}  // namespace

const CanaryTargets& LiveCanaryTargets() {
  static const CanaryTargets targets = targetsFrom(leakcheck::Endpoints());
  return targets;
}

std::string RandomHex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = base::RandomBytes(n);
  std::string out;
  out.reserve(2 * n);
  // The loop variable is unsigned so that a byte such as 0xA7 picks digits 10 and 7; as a negative
  // char it would index outside the table.
  for (unsigned char b : bytes) out.append({kDigits[b >> 4], kDigits[b & 0xf]});
  return out;
}

std::string StunProbe() {
  std::string out(kCanaryDatagramBytes, '\0');
  put16(out, 0, 0x0001);
  // The STUN length leaves out the 20-byte header: 1200 - 20 = 1180. The attribute's length below
  // leaves out its own 4-byte header as well, so 1176 zero bytes fill the rest.
  put16(out, 2, kCanaryDatagramBytes - 20);
  put16(out, 4, kStunCookie >> 16);
  put16(out, 6, kStunCookie & 0xffff);
  out.replace(8, 12, base::RandomBytes(12));
  put16(out, 20, kPaddingAttribute);
  put16(out, 22, kCanaryDatagramBytes - 24);
  return out;
}

base::Result<std::uint16_t> BindEphemeral(std::string_view network, int fd) {
  // Zeroed storage leaves the port at 0, which asks the kernel to choose; getsockname then reads
  // the choice back.
  sockaddr_storage any{};
  socklen_t len = 0;
  if (network.ends_with("6")) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&any);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), len) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "bind"));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "getsockname"));
  }
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return base::Fail(base::Error("unexpected socket address"));
}

LiveCanary::LiveCanary(CanaryTargets targets, CanaryLookup lookup, EphemeralBind bind)
    : targets_(std::move(targets)),
      lookup_(lookup ? std::move(lookup) : CanaryLookup(hostnet::LookupHost)),
      bind_(bind ? std::move(bind) : EphemeralBind(BindEphemeral)) {}

void LiveCanary::Fire(const base::Context& parent) {
  // Futures from std::async block in their destructors, so the inner block ends the three sends
  // before cancel runs and before ctx, which they hold by reference, goes away.
  auto [ctx, cancel] = base::WithTimeout(parent, kCanaryTimeout);
  {
    auto tls = std::async(std::launch::async, [&] { FireTLS(ctx); });
    auto udp = std::async(std::launch::async, [&] { FireUDP(ctx); });
    auto dns = std::async(std::launch::async, [&] { FireDNS(ctx); });
  }  // each future waits for its send
  cancel();
}

void LiveCanary::FireTLS(const base::Context& ctx) {
  hostnet::DialOptions options{
      .setup = [this](std::string_view network, std::string_view address, int fd) -> base::Status {
        auto port = bind_(network, fd);
        if (!port) return base::Fail(port.error());
        MarkFlow("tcp", *port, hostOf(address));
        return base::Ok();
      }};
  auto sock = hostnet::Dial(ctx, "tcp", targets_.HTTPSAddr, options);
  if (!sock) return;
  auto conn = hostnet::SocketConn::Adopt(std::move(*sock));
  if (!conn) return;
  if (detail::TlsHandshake(ctx, **conn, targets_.TLSHost)) {
    // Taken before the lock, so that waiting for the mutex does not shift the time.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::lock_guard lock(mu_);
    reached_.push_back(now);
  }
  (void)(*conn)->Close();
}

void LiveCanary::FireUDP(const base::Context& ctx) {
  auto split = base::SplitHostPort(targets_.UDPAddr);
  if (!split) return;
  auto answers = lookup_(std::string(split->host));
  if (!answers || answers->empty()) return;
  const std::string dst = base::JoinHostPort(answers->front().Unmap().String(), split->port);
  hostnet::DialOptions options{
      .setup = [this](std::string_view network, std::string_view address, int fd) -> base::Status {
        auto port = BindEphemeral(network, fd);
        if (!port) return base::Fail(port.error());
        MarkFlow("udp", *port, hostOf(address));
        return base::Ok();
      }};
  auto sock = hostnet::Dial(ctx, "udp", dst, options);
  if (!sock) return;
  for (int i = 0; i < kCanaryUDPDatagrams; ++i) {
    // A new probe per datagram gives each its own transaction ID, while the shared socket keeps
    // them in a single flow.
    const std::string probe = StunProbe();
    (void)::send(sock->fd(), probe.data(), probe.size(), MSG_NOSIGNAL);  // answers are not read
  }
}

void LiveCanary::FireDNS(const base::Context&) {
  const std::string name = RandomHex(8) + targets_.DNSSuffix;
  {
    // The lock ends with this block, before lookup_ runs; a lookup that calls Marks would
    // otherwise deadlock.
    std::lock_guard lock(mu_);
    marks_.QNames.insert(name);
  }
  (void)lookup_(name);
}

void LiveCanary::MarkFlow(std::string_view proto, std::uint16_t port, std::string_view destination) {
  auto addr = base::ParseAddr(destination);
  if (!addr) return;
  std::lock_guard lock(mu_);
  marks_.Flows.insert({.Proto = std::string(proto), .Port = port, .Dst = addr->Unmap()});
}

leakcheck::CanaryMarks LiveCanary::Marks() const {
  std::lock_guard lock(mu_);
  return marks_;
}

std::vector<base::Clock::TimePoint> LiveCanary::Reached() const {
  std::lock_guard lock(mu_);
  return reached_;
}

CanaryPair NewLiveCanary() {
  // Both halves share one object, so what Fire records is visible through the marker half.
  auto canary = std::make_shared<LiveCanary>(LiveCanaryTargets());
  return {canary, canary};
}

base::Status SleepContext(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Wait(d)) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
}

}  // namespace trelm::leakserve
