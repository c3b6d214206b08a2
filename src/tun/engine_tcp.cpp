// The engine's TCP side: a listener on each port the application connects to, and a
// flow (or a DNS-over-TCP flow) per accepted connection. Apart from engine.cpp because
// each flow kind's asynchronous operations cost most of a file's compile time.
#include <algorithm>

#include "tun/dns_tcp_flow.h"
#include "tun/engine_internal.h"
#include "tun/tcp_flow.h"

namespace trelm::tun {
namespace {

// What an offloading device takes in one write: the system cuts it at the MTU. Below the
// largest IP packet by the headers and lwIP's room in front of them.
constexpr u16_t kOffloadedSegment = 65000;

// Segments as large as the device takes: the window and the first flight grow to match,
// or a segment larger than the congestion window would never be sent.
void UseOffloadedSegments(tcp_pcb* pcb) {
  pcb->mss = kOffloadedSegment;
  pcb->cwnd = std::max<tcpwnd_size_t>(pcb->cwnd, 2 * tcpwnd_size_t{kOffloadedSegment});
}

err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* engine = static_cast<Engine::Impl*>(arg);
  if (err != ERR_OK || pcb == nullptr || engine->closed) return ERR_VAL;
  engine->handshakes.Completed();
  if (engine->endpoint.Offloaded()) UseOffloadedSegments(pcb);
  // Past a limit the connection is reset (returning an error makes the stack abort it).
  if (pcb->local_port == kDnsPort && engine->settings.dns) {
    if (engine->dns_flows.size() >= kMaxDnsTcpFlows) return ERR_MEM;
    auto flow = MakeFlow<DnsTcpFlow>(*engine, pcb);
    engine->flows_opened = true;
    engine->dns_flows.emplace(flow.get(), flow);
    flow->Accepted();
    return ERR_OK;
  }
  if (static_cast<std::int64_t>(engine->flows.size()) >= engine->TcpFlowLimit()) return ERR_MEM;
  engine->CoverUpstreamRecords();
  auto flow = MakeFlow<TcpFlow>(*engine, pcb);
  flow->meta.IP = AddrOf(pcb->local_ip);
  flow->meta.Port = pcb->local_port;
  flow->meta.SrcPort = pcb->remote_port;
  engine->flows_opened = true;
  engine->flows.emplace(flow.get(), flow);
  flow->Accepted();
  // A dial started at accept that failed at once has reset the connection already.
  return flow->aborted ? ERR_ABRT : ERR_OK;
}

}  // namespace

void Engine::Impl::ListenOn(std::uint16_t port) {
  if (listening.test(port)) return;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return;
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_abort(pcb);
    return;
  }
  tcp_pcb* listener = tcp_listen(pcb);
  if (listener == nullptr) {
    tcp_abort(pcb);
    return;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, OnAccept);
  listening.set(port);
  listeners.push_back(listener);
}

void Engine::Impl::FinishTcpFlows() {
  auto open = flows;
  for (auto& [raw, flow] : open) flow->Finish(false);
  auto open_dns = dns_flows;
  for (auto& [raw, flow] : open_dns) flow->Finish();
}

}  // namespace trelm::tun
