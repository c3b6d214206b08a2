// The one-operation parts the per-flow dialer is built from: where a domain's address
// comes from, where its decisions are counted and where its flows are recorded.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "hostnet/dialer.h"

namespace trelm::dialer {

using hostnet::Conn;
using hostnet::ContextDialer;
using hostnet::ErrWouldBlock;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // One address of `host`.
  virtual base::Result<base::IPAddr> Resolve(const base::Context& ctx,
                                             std::string_view host) const = 0;
};

// The decision and failure counters of the status report. Synchronises itself.
class DecisionCounter {
 public:
  virtual ~DecisionCounter() = default;
  virtual void Blocked() = 0;
  virtual void Direct() = 0;
  virtual void DirectFailed() = 0;
  virtual void Proxy() = 0;
  virtual void ProxyFailed() = 0;
  virtual void RuleAttempt(std::string_view source, std::string_view rule) = 0;
  virtual void RuleFailure(std::string_view source, std::string_view rule,
                           std::string_view kind) = 0;
  virtual void UDPBlocked() = 0;
};

// The per-application flow recorder. Synchronises itself.
class AppRecorder {
 public:
  virtual ~AppRecorder() = default;
  // `path` is "direct", "tunnel" or "blocked". Returns a non-zero flow id.
  virtual std::uint64_t Record(std::uint16_t src_port, bool udp, std::string_view path,
                               std::string_view source, std::string_view rule,
                               std::string_view destination) = 0;
  virtual void ConnClosed(std::uint64_t id) = 0;
};

}  // namespace trelm::dialer
