// The Core's DNS server: fake addresses for A questions, real answers only for static
// names, localhost, split-DNS routes and the fake-address filter, and an empty answer for
// everything else. Addresses of forwarded and static answers go into the split-DNS set so
// the dialer sends their connections direct.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/elastic_pool.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "dns/forwarder.h"
#include "dns/message.h"
#include "fakeip/pool.h"
#include "route/domain_set.h"
#include "splitdns/set.h"

namespace trelm::dns {

// Answers one query; an error means no answer is sent.
class Responder {
 public:
  virtual ~Responder() = default;
  // May wait on other servers, so a caller that must not wait asks RespondAtOnce first.
  virtual base::Result<Bytes> Respond(std::span<const std::uint8_t> query) = 0;
  // The same answer as Respond when it needs no other server, worked out without waiting;
  // none when it does (Respond then has to be asked where waiting does no harm).
  virtual std::optional<base::Result<Bytes>> RespondAtOnce(std::span<const std::uint8_t> query) {
    (void)query;
    return std::nullopt;
  }
};

// Names under Match are asked of Servers, all at once; the first usable answer wins.
struct SplitRoute {
  std::shared_ptr<const route::DomainSet> Match;
  std::vector<std::string> Servers;  // "host:port"
};

class Server final : public Responder {
 public:
  static constexpr std::chrono::seconds kSplitTimeout{2};
  static constexpr std::size_t kForwardThreads = 16;
  static constexpr std::size_t kWaitingForwards = 256;

  // No static records, routes, forwarder or filter. Waits on split routes run on `clock`.
  Server(std::shared_ptr<fakeip::Pool> pool, std::uint32_t ttl,
         base::Clock& clock = base::RealClock());

  base::Result<Bytes> Respond(std::span<const std::uint8_t> query) override;
  // Fake addresses, static names, localhost and empty answers come at once; only names of
  // split routes and of the fake-address filter wait on other servers.
  std::optional<base::Result<Bytes>> RespondAtOnce(std::span<const std::uint8_t> query) override;

  // Replaces the static A table, keyed by normalised name (names that normalise to
  // empty are skipped); addresses are unmapped, invalid ones skipped, and every kept
  // address is added to `direct` when given. Safe while serving.
  void SetStaticA(const std::map<std::string, std::vector<base::IPAddr>>& records,
                  const std::shared_ptr<splitdns::Set>& direct);
  // The next three are start-up settings, made before serving begins.
  void SetSplit(std::vector<SplitRoute> routes, std::shared_ptr<Forwarder> forwarder,
                std::shared_ptr<splitdns::Set> direct);
  // Nothing for an empty list; the forwarder and set are kept only when none is set yet.
  void SetFakeipFilter(const std::vector<std::string>& names, std::string server,
                       std::shared_ptr<Forwarder> forwarder,
                       std::shared_ptr<splitdns::Set> direct);

 private:
  struct Asked {
    Header header;
    Question question;
    std::string name;  // normalised
  };
  static base::Result<Asked> Read(std::span<const std::uint8_t> query);
  // The answer made here; none when the name is for other servers to answer.
  std::optional<base::Result<Bytes>> LocalAnswer(const Asked& asked) const;
  base::Result<Bytes> FakeAnswer(const Asked& asked) const;
  base::Result<Bytes> Forwarded(const Asked& asked, std::span<const std::uint8_t> query) const;
  const SplitRoute* SplitRouteOf(const Asked& asked) const;
  bool FilteredFromFakes(const Asked& asked) const;
  base::Result<Bytes> ForwardToAny(const std::vector<std::string>& servers,
                                   std::span<const std::uint8_t> query) const;
  // The forwarded answer, its A records entered in the split-DNS set, or the
  // server-failure answer when forwarding failed.
  base::Result<Bytes> Relayed(base::Result<Bytes> answer, const Header& query,
                              const Question& question) const;
  void RegisterA(std::span<const std::uint8_t> answer) const;
  std::vector<base::IPAddr> StaticA(const std::string& name) const;

  // Exchanges with split-route servers, on fixed threads (made with the routes); one that
  // finds the queue full fails at once.
  std::unique_ptr<base::ElasticPool> forwarding_;
  std::shared_ptr<fakeip::Pool> pool_;
  std::uint32_t ttl_;
  base::Clock& clock_;

  mutable std::shared_mutex static_mu_;  // guards static_a_
  std::unordered_map<std::string, std::vector<base::IPAddr>> static_a_;

  std::vector<SplitRoute> splits_;
  std::shared_ptr<Forwarder> fwd_;
  std::shared_ptr<splitdns::Set> direct_;
  std::shared_ptr<const route::DomainSet> fakeip_filter_;
  std::string fakeip_server_;
};

// A server on the real clock; the Core uses a TTL of 1 s.
std::shared_ptr<Server> NewServer(std::shared_ptr<fakeip::Pool> pool, std::uint32_t ttl);

}  // namespace trelm::dns
