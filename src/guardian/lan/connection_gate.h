// Who may hold a connection to the LAN listeners: a host inside the configured LAN, with at
// most 16 connections at once across every listener. Asked by the listeners at accept, before
// TLS, so a host outside the LAN costs no handshake and no LAN host can take the listeners'
// capacity from the phones.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.h"

namespace trelm::guardian::lan {

inline constexpr std::size_t kMaxConnectionsPerHost = 16;

class ConnectionGate {
 public:
  explicit ConnectionGate(std::function<bool(const base::IPAddr&)> in_lan,
                          std::size_t per_host = kMaxConnectionsPerHost);

  // A pass for a connection from remote_address ("ip:port"), held while the connection lives;
  // empty when the host is outside the LAN, the address unreadable or the host at its cap.
  // Any thread.
  std::shared_ptr<void> Admit(std::string_view remote_address);
  // The connections the host holds passes for.
  std::size_t Held(const base::IPAddr& host) const;

 private:
  struct Counts {
    mutable std::mutex mu;
    std::map<base::IPAddr, std::size_t> held;
  };
  class Pass;

  std::function<bool(const base::IPAddr&)> in_lan_;
  std::size_t per_host_;
  // Shared with the passes, which may outlive the gate on a listener's last connections.
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The peer's address of "ip:port", IPv4-mapped addresses as IPv4; none when unreadable.
std::optional<base::IPAddr> PeerHost(std::string_view remote_address);

}  // namespace trelm::guardian::lan
