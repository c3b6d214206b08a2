// The Core's own upstream resolvers, which never use the operating system's resolver:
// plain DNS to one server and DNS over HTTPS (the JSON form) to one address, both
// dialling through a dialer they are given (the direct dialer bound to the physical
// interface). They keep no state between calls and may be used from many tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "dialer/interfaces.h"
#include "hostnet/dialer.h"
#include "supervisor/dns/http_get.h"

namespace trelm::supervisor {

class UpstreamResolver : public dialer::Resolver {
 public:
  // Every address of `host`, IPv4-mapped ones as IPv4, in answer order.
  virtual base::Result<std::vector<base::IPAddr>> ResolveAll(const base::Context& ctx,
                                                             std::string_view host) const = 0;
};

// Plain DNS (A and AAAA, over UDP, over TCP when the answer was truncated) to `server`
// ("host:port"). An empty answer: Resolve fails with "no addresses resolved for %s",
// ResolveAll gives an empty list. A name that does not exist fails carrying
// hostnet::LookupError{.not_found = true}. When one question's answer gives addresses,
// the other has a short grace to answer and is done without if it does not (a server
// that drops AAAA questions); a question left unanswered fails the lookup only when no
// answer gave an address.
class dnsResolver final : public UpstreamResolver {
 public:
  dnsResolver(std::string server, std::shared_ptr<const hostnet::ContextDialer> dialer)
      : server_(std::move(server)), dialer_(std::move(dialer)) {}

  base::Result<base::IPAddr> Resolve(const base::Context& ctx,
                                     std::string_view host) const override;
  base::Result<std::vector<base::IPAddr>> ResolveAll(const base::Context& ctx,
                                                     std::string_view host) const override;
  const std::string& server() const { return server_; }

 private:
  std::string server_;
  std::shared_ptr<const hostnet::ContextDialer> dialer_;
};

// The keys of a DNS-over-HTTPS JSON answer that are read.
struct DoHAnswer {
  int status = 0;
  struct Entry {
    int type = 0;
    std::string data;
  };
  std::vector<Entry> answers;

  // The A and AAAA entries whose data reads as an address, IPv4-mapped as IPv4.
  std::vector<base::IPAddr> Addresses() const;
};

// The body of a 200 answer: "the DoH response was not valid JSON: %w" when it does not
// decode (wrong types and trailing data included).
base::Result<DoHAnswer> parseDoHAnswer(std::string_view body);

// DNS over HTTPS: GET url?name=<host>&type=A with Accept "application/dns-json".
// Errors: "DoH request: %w", "DoH returned %d", the JSON error above, "DoH resolution
// failed, Status=%d", "the DoH answer had no A/AAAA records".
class dohResolver final : public UpstreamResolver {
 public:
  static constexpr std::size_t kMaxBody = 65536;
  static constexpr std::chrono::seconds kTimeout{5};

  // `client` must have been made with a 5 s time-out (newDoHClient).
  dohResolver(std::string url, std::shared_ptr<const HTTPGetter> client)
      : url_(std::move(url)), client_(std::move(client)) {}

  base::Result<base::IPAddr> Resolve(const base::Context& ctx,
                                     std::string_view host) const override;
  base::Result<std::vector<base::IPAddr>> ResolveAll(const base::Context& ctx,
                                                     std::string_view host) const override;
  // The decoded answer whatever its Status (the DNS forwarder over DoH maps it to a
  // response code) for the record type `type` ("A", or a type number); transport, HTTP
  // status and JSON failures as above.
  base::Result<DoHAnswer> Query(const base::Context& ctx, std::string_view host,
                                std::string_view type = "A") const;

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<const HTTPGetter> client_;
};

// The client of a DoH resolver: 5 s for the whole request, HTTP/2 offered, every
// connection dialled through `dialer`; `ca_file` empty trusts the system's store.
std::shared_ptr<const HTTPGetter> newDoHClient(std::shared_ptr<const hostnet::ContextDialer> dialer,
                                               std::string ca_file = "");

// True when `server`, in any letter case, begins with "https://".
bool isDoHAddress(std::string_view server);

// A DoH resolver for a server beginning with "https://" (any case; the text is used
// unchanged), else plain DNS to normalizeDNSServerAddr(server). `ca_file` only matters
// for DoH.
std::shared_ptr<const UpstreamResolver> newResolver(
    std::string_view server, std::shared_ptr<const hostnet::ContextDialer> base_dialer,
    std::string ca_file = "");

}  // namespace trelm::supervisor
