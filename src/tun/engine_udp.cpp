// The engine's UDP side: a listener on each port the application sends to, a flow per
// application address and destination, DNS answered on the engine's own threads. Apart
// from engine.cpp because each flow kind's asynchronous operations cost most of a file's
// compile time.
#include <chrono>

#include "base/log.h"
#include "tun/engine_internal.h"
#include "tun/udp_flow.h"

namespace trelm::tun {
namespace {

// Receives the application's datagrams from lwIP and either has them answered as DNS or feeds them
// to a flow. One wildcard-bound pcb per port takes datagrams for any address, so the real
// destination is read from the packet being processed and becomes part of the flow key. DNS
// queries leave the loop for the DNS threads, and their answers are posted back to it before
// anything touches the stack. Replies go out with the address the application had sent to as their
// source.
void OnUdpRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  static_cast<Engine::Impl*>(arg)->UdpReceived(pcb, p, *addr, port);
}

}  // namespace

void Engine::Impl::UdpListenOn(std::uint16_t port) {
  if (udp_listening.test(port)) return;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return;
  if (udp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    udp_remove(pcb);
    return;
  }
  udp_recv(pcb, OnUdpRecv, this);
  // Marked only once bound, so a port whose setup failed is tried again on the next call.
  udp_listening.set(port);
  udp_listeners.push_back(pcb);
}

void Engine::Impl::SendUdp(udp_pcb* pcb, std::span<const std::uint8_t> data,
                           const ip_addr_t& to, std::uint16_t to_port, const ip_addr_t& from) {
  // lwIP lengths are 16 bits: 65536 bytes would be cast to 0.
  if (closed || data.size() > 0xffff) return;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  udp_sendto_if_src(pcb, p, &to, to_port, &nif, &from);
  pbuf_free(p);
}

bool Engine::Impl::AcquireUdpFlow() {
  const std::int64_t limit = UdpFlowLimit();
  // Counts first, then checks: at a limit of 1024 the 1024th flow gets in, the 1025th takes its
  // count back. On true the count stays raised for the new flow.
  if (udp_open.fetch_add(1) + 1 <= limit) return true;
  udp_open.fetch_sub(1);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t logged = udp_limit_logged.load();
  const bool due = logged == 0 || now - logged >= std::chrono::nanoseconds(std::chrono::minutes(1)).count();
  // The exchange lets one caller per minute log, even if several find it due together.
  if (due && udp_limit_logged.compare_exchange_strong(logged, now)) {
    base::Log("tun: {} UDP flows are open at once; new UDP flows are dropped until some end "
              "(this keeps the machine's own UDP ports from running out)",
              limit);
  }
  return false;
}

bool Engine::Impl::AnswerDns(std::vector<std::uint8_t> query, Answered answered) {
  // fetch_add returns the count before this query, so 255 is admitted and 256 refused.
  if (dns_queued.fetch_add(1) >= kDnsQueueLimit) {
    dns_queued.fetch_sub(1);
    return false;
  }
  asio::post(dns_pool, [self = shared_from_this(), query = std::move(query),
                        answered = std::move(answered)]() mutable {
    auto answer = self->settings.dns(query);
    self->dns_queued.fetch_sub(1);
    asio::post(self->io, [self, answer = std::move(answer), answered = std::move(answered)] {
      if (!self->closed) answered(std::move(answer));
    });
  });
  return true;
}

void Engine::Impl::UdpReceived(udp_pcb* pcb, pbuf* p, const ip_addr_t& src,
                               std::uint16_t src_port) {
  // Copied because lwIP's current address holds only during this callback, while a DNS answer is
  // sent later.
  const ip_addr_t destination = *ip_current_dest_addr();
  std::vector<std::uint8_t> datagram(p->tot_len);
  pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
  // The receive callback owns the pbuf; freeing it here covers every return below.
  pbuf_free(p);
  if (closed) return;
  if (pcb->local_port == kDnsPort && settings.dns) {
    // No answer (or no room in the queue): the application asks again.
    AnswerDns(std::move(datagram), [this, pcb, src, src_port, destination](auto answer) {
      if (answer) SendUdp(pcb, *answer, src, src_port, destination);
    });
    return;
  }
  UdpKey key{AddrOf(src).String(), src_port, AddrOf(destination).String(), pcb->local_port};
  if (auto found = udp_flows.find(key); found != udp_flows.end()) {
    found->second->FromApp(datagram);
    return;
  }
  if (!AcquireUdpFlow()) return;
  CoverUpstreamRecords();
  auto flow = MakeFlow<UdpFlow>(*this, pcb, key);
  ip_addr_copy(flow->app_addr, src);
  flow->app_port = src_port;
  ip_addr_copy(flow->destination, destination);
  flow->meta.IP = AddrOf(destination);
  flow->meta.Port = pcb->local_port;
  flow->meta.SrcPort = src_port;
  flow->meta.UDP = true;
  flows_opened = true;
  udp_flows.emplace(key, flow);
  flow->Start();
  flow->FromApp(datagram);
}

void Engine::Impl::FinishUdpFlows() {
  // Iterates over a copy, so a flow leaving udp_flows while it finishes cannot invalidate the
  // loop.
  auto open = udp_flows;
  for (auto& [key, flow] : open) flow->Finish();
}

}  // namespace trelm::tun
