// Sending one DNS query to one upstream server and taking back its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dns/message.h"
#include "hostnet/dialer.h"

namespace trelm::dns {

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // `server` is "host:port".
  virtual base::Result<Bytes> Forward(const base::Context& ctx, std::string_view server,
                                      std::span<const std::uint8_t> query) = 0;
};

class UDPForwarder final : public Forwarder {
 public:
  static constexpr std::chrono::seconds kTimeout{5};
  static constexpr std::size_t kMaxAnswer = 1500;

  explicit UDPForwarder(std::shared_ptr<const hostnet::ContextDialer> dialer)
      : dialer_(std::move(dialer)) {}

  // Waits up to 5 s (or the context's deadline, if earlier) for an answer whose ID and
  // first question (name, type, class) match the query's; other datagrams are dropped
  // and the wait goes on, so a stray or forged answer is never taken. Errors:
  // "拨内网 DNS %s: %w", "发查询: %w", "读应答: %w"; a query that does not parse is not sent.
  base::Result<Bytes> Forward(const base::Context& ctx, std::string_view server,
                              std::span<const std::uint8_t> query) override;

 private:
  std::shared_ptr<const hostnet::ContextDialer> dialer_;
};

std::shared_ptr<Forwarder> NewUDPForwarder(std::shared_ptr<const hostnet::ContextDialer> dialer);

}  // namespace trelm::dns
