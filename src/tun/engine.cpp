#include "tun/engine.h"

#include <malloc.h>

#include <array>
#include <mutex>

#include "tun/engine_internal.h"

// lwIP's clock, in milliseconds.
extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace trelm::tun {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kTcpSynFlag = 0x02;
constexpr std::uint8_t kTcpAckFlag = 0x10;
constexpr std::uint8_t kIpv4MoreFragments = 0x20;
constexpr std::uint8_t kIpv4OffsetHigh = 0x1f;
static_assert(IP6_REASS_TMR_INTERVAL == IP_TMR_INTERVAL,
              "the reassembly watch counts one run interval for both protocols");

// The extension headers the stack walks to reach a fragment header.
bool MayLeadToFragment(std::uint8_t next_header) {
  constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestination = 60;
  return next_header == kHopByHop || next_header == kRouting || next_header == kFragment ||
         next_header == kDestination;
}

int InHandshake() {
  int in_handshake = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    in_handshake += pcb->state == SYN_RCVD;
  }
  return in_handshake;
}

// Connections the stack holds, closing ones included.
std::size_t StackConnections() {
  std::size_t held = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) ++held;
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) ++held;
  return held;
}

err_t NetifOutput4(netif* nif, pbuf* p, const ip4_addr_t*) {
  return static_cast<Engine::Impl*>(nif->state)->Send(p);
}

err_t NetifOutput6(netif* nif, pbuf* p, const ip6_addr_t*) {
  return static_cast<Engine::Impl*>(nif->state)->Send(p);
}

err_t NetifInit(netif* nif) {
  auto* engine = static_cast<Engine::Impl*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 'u';
  nif->mtu = static_cast<u16_t>(engine->mtu);
  nif->output = NetifOutput4;
  nif->output_ip6 = NetifOutput6;
  const u16_t generated = NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP |
                          NETIF_CHECKSUM_GEN_ICMP | NETIF_CHECKSUM_GEN_ICMP6;
  NETIF_SET_CHECKSUM_CTRL(nif, engine->endpoint.Offloaded()
                                   ? generated
                                   : static_cast<u16_t>(generated | NETIF_CHECKSUM_GEN_TCP));
  return ERR_OK;
}

}  // namespace

// The packet goes out straight from the stack's buffers; only a chain too long to gather
// is flattened first. A packet the device drops is retransmitted by the stack.
err_t Engine::Impl::Send(pbuf* p) {
  std::array<std::span<const std::uint8_t>, platform::kUtunMaxPieces - 1> pieces;
  std::size_t count = 0;
  for (pbuf* q = p; q != nullptr; q = q->next) {
    if (q->len == 0) continue;
    if (count == pieces.size()) {
      scratch.resize(p->tot_len);
      pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
      endpoint.WritePacket(std::span<const std::uint8_t>(scratch));
      return ERR_OK;
    }
    pieces[count++] = {static_cast<const std::uint8_t*>(q->payload), q->len};
  }
  endpoint.WritePacket(platform::FramePieces(pieces.data(), count));
  return ERR_OK;
}

base::Status Engine::Impl::Start() {
  static std::once_flag lwip_ready;
  std::call_once(lwip_ready, [] { lwip_init(); });
  ip4_addr_t addr, mask, gateway;
  IP4_ADDR(&addr, 10, 0, 0, 1);
  IP4_ADDR(&mask, 0, 0, 0, 0);
  IP4_ADDR(&gateway, 0, 0, 0, 0);
  if (netif_add(&nif, &addr, &mask, &gateway, this, NetifInit, ip_input) == nullptr) {
    return base::Fail(base::Errorf("create NIC: {}", "netif_add failed"));
  }
  // The IPv6 address is rewritten per packet like the IPv4 one; its state stays valid.
  nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
  IP_SET_TYPE_VAL(nif.ip6_addr[0], IPADDR_TYPE_V6);
  netif_set_default(&nif);
  netif_set_link_up(&nif);
  netif_set_up(&nif);
  endpoint.Attach([this](std::span<const std::uint8_t> packet, NetworkProtocol protocol) {
    Input(packet, protocol);
  });
  Tick();
  return base::Ok();
}

void Engine::Impl::Tick() {
  sys_check_timeouts();
  handshakes.Recount(InHandshake());
  ReturnFreedMemory();
  reassembly.Ticked();
  if (NeedsTicks()) {
    ScheduleTick();
  } else {
    ticking = false;
  }
}

void Engine::Impl::ScheduleTick() {
  ticking = true;
  timer.expires_after(kTickInterval);
  timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && !self->closed) self->Tick();
  });
}

// The first packet after a rest. The stack's clock wraps every 49 days and it reads a due
// time more than 24 days past as still to come: its timers count from now again.
void Engine::Impl::WakeTicks() {
  sys_restart_timeouts();
  ScheduleTick();
}

// At rest the engine's loop sleeps until a packet comes. The stack's TCP timer stops with
// its last connection; of its other timers, reassembly matters only while fragments are held,
// and neighbour discovery only ages entries of its fixed tables, on which no packet ever
// waits (the link has no link-layer addresses to resolve). Every SYN the handshake gate let
// in came with a packet, so a tick recounts it; flows keep the ticks going so that their end
// is seen and the memory they freed is trimmed.
bool Engine::Impl::NeedsTicks() const {
  return tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr || !flows.empty() ||
         !dns_flows.empty() || !udp_flows.empty() || reassembly.Holding() || trims.Owed();
}

// A fragment (or a packet whose extension headers may lead to one) may be held by the stack
// until its reassembly timer drops it.
void Engine::Impl::WatchFragments(std::span<const std::uint8_t> packet,
                                  NetworkProtocol protocol) {
  if (protocol == NetworkProtocol::kIPv4) {
    if ((packet[6] & (kIpv4MoreFragments | kIpv4OffsetHigh)) != 0 || packet[7] != 0) {
      reassembly.Fragment(IP_REASS_MAXAGE);
    }
  } else if (MayLeadToFragment(packet[6])) {
    reassembly.Fragment(IPV6_REASS_MAXAGE);
  }
}

// Memory the flows freed stays with the allocator until it is trimmed: once flows ended or
// the stack let go of connections (a closed connection lingers in the stack a while after
// its flow), when the schedule says so, it goes back to the system.
void Engine::Impl::ReturnFreedMemory() {
  const std::size_t open = flows.size() + dns_flows.size() + udp_flows.size();
  const std::size_t connections = StackConnections();
  const bool ended = open < flows_at_last_tick || connections < connections_at_last_tick;
  flows_at_last_tick = open;
  connections_at_last_tick = connections;
  const bool opened = std::exchange(flows_opened, false);
  if (!trims.Due(Clock::now(), ended, opened)) return;
  relay_buffers.Release();
  ReleaseEmptyFlowRegions();
  ::malloc_trim(0);
}

// Stock lwIP accepts only packets for its own address: the interface takes each packet's
// destination as its address just before input, written directly so that no address-change
// handling runs (it would reset the connections of the previous address).
void Engine::Impl::Input(std::span<const std::uint8_t> packet, NetworkProtocol protocol) {
  if (closed) return;
  std::size_t transport = 0;
  std::uint8_t next = 0;
  if (protocol == NetworkProtocol::kIPv4) {
    if (packet.size() < 20) return;
    std::memcpy(&ip_2_ip4(&nif.ip_addr)->addr, packet.data() + 16, 4);
    transport = (packet[0] & 0x0f) * 4u;
    next = packet[9];
  } else {
    if (packet.size() < 40) return;
    std::memcpy(ip_2_ip6(&nif.ip6_addr[0])->addr, packet.data() + 24, 16);
    ip6_addr_clear_zone(ip_2_ip6(&nif.ip6_addr[0]));
    transport = 40;
    next = packet[6];
  }
  if (!ticking) WakeTicks();
  WatchFragments(packet, protocol);
  if (next == kProtocolUdp && packet.size() >= transport + 8) {
    UdpListenOn(static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]));
  }
  if (next == kProtocolTcp && packet.size() >= transport + 14 &&
      (packet[transport + 13] & (kTcpSynFlag | kTcpAckFlag)) == kTcpSynFlag) {
    if (TooManyHandshakes()) return;
    ListenOn(static_cast<std::uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]));
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

void Engine::Impl::Shutdown() {
  if (closed) return;
  closed = true;
  dial_context.cancel();
  timer.cancel();
  FinishTcpFlows();
  FinishUdpFlows();
  for (udp_pcb* listener : udp_listeners) udp_remove(listener);
  udp_listeners.clear();
  udp_listening.reset();
  for (tcp_pcb* listener : listeners) tcp_close(listener);
  listeners.clear();
  // Gracefully closed connections linger in the stack's global lists (closing, time-wait)
  // and would keep their ports from the next engine's listeners.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  listening.reset();
  endpoint.Attach(nullptr);
  netif_remove(&nif);
}

Option WithStats(ConnCounter* counter) {
  return [counter](EngineSettings& settings) { settings.stats = counter; };
}

Option WithByteAttribution(ByteAttributor* attributor) {
  return [attributor](EngineSettings& settings) { settings.bytes = attributor; };
}

Option WithDNS(DNSResponder responder) {
  return [responder = std::move(responder)](EngineSettings& settings) {
    settings.dns = responder;
  };
}

Option WithLoopDial(LoopDialFunc dial) {
  return [dial = std::move(dial)](EngineSettings& settings) { settings.loop_dial = dial; };
}

Option WithDialAtAccept(DialsAtAccept known) {
  return [known = std::move(known)](EngineSettings& settings) { settings.dials_at_accept = known; };
}

base::Result<std::unique_ptr<Engine>> Engine::New(LinkEndpoint& endpoint, DialFunc dialer,
                                                  std::uint32_t mtu,
                                                  std::vector<Option> options) {
  auto impl = std::make_shared<Impl>(endpoint, std::move(dialer), mtu);
  for (const auto& option : options) option(impl->settings);
  base::Status started;
  endpoint.loop().Run([&] { started = impl->Start(); });
  if (!started) return base::Fail(started.error());
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() { Close(); }

base::Status Engine::Close() {
  if (!impl_) return base::Ok();
  impl_->endpoint.loop().Run([impl = impl_] { impl->Shutdown(); });
  impl_->pool.join();
  impl_->dns_pool.join();
  // Dials that finished meanwhile have posted their results; they see the engine closed.
  impl_->endpoint.loop().Run([] {});
  impl_.reset();
  return base::Ok();
}

}  // namespace trelm::tun