// The forwarder behind the DNS responder's split routes and fake-address filter: a server
// written as a URL ("https://...") is asked over DNS over HTTPS and its JSON answer rebuilt as a DNS
// reply; any other server ("host:port") gets the query over UDP unchanged. So a China DNS
// server given as a DoH address answers filtered names instead of failing every one.
#pragma once

#include <memory>

#include "dns/forwarder.h"
#include "supervisor/dns/http_get.h"

namespace trelm::supervisor {

class UpstreamForwarder final : public dns::Forwarder {
 public:
  // A records answer with the addresses (CNAME chains flattened onto the asked name) and
  // PTR records with their targets; other types get an empty answer. A non-zero DoH
  // Status becomes the reply's response code.
  static constexpr std::uint32_t kAnswerTTL = 1;

  UpstreamForwarder(std::shared_ptr<dns::Forwarder> udp, std::shared_ptr<const HTTPGetter> doh)
      : udp_(std::move(udp)), doh_(std::move(doh)) {}

  base::Result<dns::Bytes> Forward(const base::Context& ctx, std::string_view server,
                                   std::span<const std::uint8_t> query) override;

 private:
  base::Result<dns::Bytes> ForwardDoH(const base::Context& ctx, std::string_view url,
                                      std::span<const std::uint8_t> query) const;

  std::shared_ptr<dns::Forwarder> udp_;
  std::shared_ptr<const HTTPGetter> doh_;
};

}  // namespace trelm::supervisor
