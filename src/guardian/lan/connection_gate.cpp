/*
 * Counts the connections each LAN host holds and hands out passes that give their slot back when
 * destroyed. Admission reads the peer's address, asks whether it lies in the LAN, then checks and
 * raises the host's count under one lock. The gate and its passes share the counts, so a pass can
 * still release its slot after the gate is gone.
 */
#include "guardian/lan/connection_gate.h"

#include "base/host_port.h"

namespace trelm::guardian::lan {

std::optional<base::IPAddr> PeerHost(std::string_view remote_address) {
  auto host_port = base::SplitHostPort(remote_address);
  if (!host_port) return std::nullopt;
  auto addr = base::ParseAddr(host_port->host);
  if (!addr) return std::nullopt;
  return addr->Unmap();
}

class ConnectionGate::Pass {
 public:
  Pass(std::shared_ptr<Counts> counts, base::IPAddr host) : counts_(std::move(counts)), host_(host) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  // The entry exists because admission counted it before making the pass. Erasing it at 0 keeps
  // the map to hosts that hold connections.
  ~Pass() {
    std::lock_guard lock(counts_->mu);
    const auto held = counts_->held.find(host_);
    if (--held->second == 0) counts_->held.erase(held);
  }

 private:
  std::shared_ptr<Counts> counts_;
  base::IPAddr host_;
};

ConnectionGate::ConnectionGate(std::function<bool(const base::IPAddr&)> in_lan, std::size_t per_host)
    : in_lan_(std::move(in_lan)), per_host_(per_host) {}

std::shared_ptr<void> ConnectionGate::Admit(std::string_view remote_address) {
  const std::optional<base::IPAddr> host = PeerHost(remote_address);
  // The LAN check runs before the lock is taken, so the callback never runs under it.
  if (!host || !in_lan_(*host)) return nullptr;
  std::lock_guard lock(counts_->mu);
  const auto [held, fresh] = counts_->held.try_emplace(*host, 0);
  if (held->second >= per_host_) {
    // A fresh entry can be at the cap only when the cap is 0; it is removed so that refused hosts
    // leave nothing behind.
    if (fresh) counts_->held.erase(held);
    return nullptr;
  }
  ++held->second;
  // The shared pointer remembers how to destroy a Pass even though its type is hidden behind void.
  return std::make_shared<Pass>(counts_, *host);
}

std::size_t ConnectionGate::Held(const base::IPAddr& host) const {
  std::lock_guard lock(counts_->mu);
  const auto found = counts_->held.find(host);
  return found == counts_->held.end() ? 0 : found->second;
}

}  // namespace trelm::guardian::lan
