/*
 * Turns one DNS query into one reply. Read takes the question and its normalised name, and
 * LocalAnswer tries the static table, localhost, and then a fake address, unless a split route or
 * the fake-address filter claims the name. Respond forwards such names and waits, while
 * RespondAtOnce hands back nothing so that its caller can choose where to wait. Forwarded answers
 * pass through Relayed, which enters their A addresses in the direct set before the client sees
 * them. The static table is behind a lock and may change while serving; the routes, filter and
 * forwarder are read without one and must be set beforehand.
 */
#include "dns/responder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "config/config.h"

namespace trelm::dns {
namespace {

// Takes "localhost", names under it such as "a.localhost", and names that begin with it such as
// "localhost.lan", but not "mylocalhost". The match is exact, so the name must already be
// normalised.
bool IsLocalhost(std::string_view name) {
  return name == "localhost" || name.ends_with(".localhost") || name.starts_with("localhost.");
}

// The ID, opcode and recursion-desired bit are copied so that the client can match the reply to
// its query. Flags not named here stay false.
Header ReplyHeader(const Header& query, std::uint8_t rcode) {
  return Header{
      .id = query.id,
      .response = true,
      .opcode = query.opcode,
      .recursion_desired = query.recursion_desired,
      .recursion_available = true,
      .rcode = rcode,
  };
}

// The reply with the question repeated and the given answer records.
base::Result<Bytes> Reply(const Header& query, const Question& question, std::uint8_t rcode,
                          std::vector<Record> answers = {}) {
  return Build(Message{.header = ReplyHeader(query, rcode),
                       .questions = {question},
                       .answers = std::move(answers)});
}

// Results of the exchanges of one split route, sized so that late senders never wait.
struct ResultQueue {
  std::mutex mu;  // guards results
  std::condition_variable arrived;
  std::deque<base::Result<Bytes>> results;

  void Put(base::Result<Bytes> result) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(result));
    }
    arrived.notify_one();
  }
  base::Result<Bytes> Take() {
    std::unique_lock lock(mu);
    // The predicate covers a result put before the wait began as well as a wakeup without one.
    // There is no time limit here, so callers must take no more results than will be put.
    arrived.wait(lock, [&] { return !results.empty(); });
    auto result = std::move(results.front());
    results.pop_front();
    return result;
  }
};

}  // namespace

// The clock is kept by reference and must outlive the server.
Server::Server(std::shared_ptr<fakeip::Pool> pool, std::uint32_t ttl, base::Clock& clock)
    : pool_(std::move(pool)), ttl_(ttl), clock_(clock) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<fakeip::Pool> pool, std::uint32_t ttl) {
  return std::make_shared<Server>(std::move(pool), ttl);
}

base::Result<Server::Asked> Server::Read(std::span<const std::uint8_t> query) {
  Parser parser(query);
  auto header = parser.ReadHeader();
  if (!header) return base::Fail(base::Errorf("解析 DNS 查询: {}", header.error()));
  auto question = parser.NextQuestion();
  if (!question) return base::Fail(base::Errorf("DNS 查询无 question: {}", question.error()));
  // Worked out before the question is moved into the result. The question keeps its name as
  // received, which the replies repeat, while lookups use the normalised one.
  std::string name = config::NormalizeHostName(question->name);
  return Asked{.header = *header, .question = std::move(*question), .name = std::move(name)};
}

base::Result<Bytes> Server::Respond(std::span<const std::uint8_t> query) {
  auto asked = Read(query);
  if (!asked) return base::Fail(asked.error());
  // An error inside the optional is final as well; only an empty optional leads to forwarding.
  if (auto answer = LocalAnswer(*asked)) return std::move(*answer);
  return Forwarded(*asked, query);
}

std::optional<base::Result<Bytes>> Server::RespondAtOnce(std::span<const std::uint8_t> query) {
  auto asked = Read(query);
  // Returned as a present error and not as none, which would send the caller on to Respond with a
  // query that cannot be read.
  if (!asked) return base::Result<Bytes>(base::Fail(asked.error()));
  return LocalAnswer(*asked);
}

std::optional<base::Result<Bytes>> Server::LocalAnswer(const Asked& asked) const {
  const Question& question = asked.question;
  const bool a_in = question.type == kTypeA && question.klass == kClassIN;

  if (a_in) {
    // An empty list counts as no entry, so a name whose addresses were all dropped goes on to the
    // steps below.
    if (auto addrs = StaticA(asked.name); !addrs.empty()) {
      std::vector<Record> records;
      for (const base::IPAddr& addr : addrs) {
        // A name with only IPv6 addresses still gets a success reply without records, so it does
        // not fall through to a fake address.
        if (addr.Is4()) records.push_back(AddressRecord(question.name, ttl_, addr));
      }
      return Reply(asked.header, question, kRcodeSuccess, std::move(records));
    }
  }

  // Comes before the route checks, so localhost names are not forwarded even when a route matches
  // them. Questions other than A get an empty success.
  if (IsLocalhost(asked.name)) {
    std::vector<Record> records;
    if (a_in) {
      records.push_back(AddressRecord(question.name, ttl_, base::IPAddr::From4({127, 0, 0, 1})));
    }
    return Reply(asked.header, question, kRcodeSuccess, std::move(records));
  }

  if (SplitRouteOf(asked) || FilteredFromFakes(asked)) return std::nullopt;
  return FakeAnswer(asked);
}

base::Result<Bytes> Server::FakeAnswer(const Asked& asked) const {
  const Question& question = asked.question;
  std::vector<Record> records;
  if (question.type == kTypeA && question.klass == kClassIN) {
    // The pool is asked only for A questions of class IN; the rest get an empty success without
    // taking an address.
    base::IPAddr fake = pool_->Alloc(asked.name);
    // An A record holds IPv4 only; an IPv6 fake range gets no answer rather than a
    // broken one.
    if (!fake.Is4()) {
      return base::Fail(base::Errorf("fake address {} of {} is not IPv4", fake.String(), asked.name));
    }
    if (base::DebugLogging()) base::LogDebug("dns fake: {} -> {}", asked.name, fake.String());
    records.push_back(AddressRecord(question.name, ttl_, fake));
  }
  return Reply(asked.header, question, kRcodeSuccess, std::move(records));
}

const SplitRoute* Server::SplitRouteOf(const Asked& asked) const {
  // AAAA questions skip both the routes and the filter, so they end in FakeAnswer's empty reply.
  if (asked.question.type == kTypeAAAA) return nullptr;
  // The first match in list order wins, so narrower routes belong before wider ones. The returned
  // pointer is into splits_ and holds only while that list is unchanged.
  for (const SplitRoute& route : splits_) {
    if (route.Match && route.Match->Match(asked.name)) return &route;
  }
  return nullptr;
}

bool Server::FilteredFromFakes(const Asked& asked) const {
  // Without a forwarder and a server the filter has no effect and the name gets a fake address.
  // Forwarded relies on this check when it uses fwd_ without testing it.
  return asked.question.type != kTypeAAAA && fakeip_filter_ && fakeip_filter_->Match(asked.name) && fwd_ &&
         !fakeip_server_.empty();
}

base::Result<Bytes> Server::Forwarded(const Asked& asked, std::span<const std::uint8_t> query) const {
  // A route goes before the filter when both match.
  if (const SplitRoute* route = SplitRouteOf(asked)) {
    return Relayed(ForwardToAny(route->Servers, query), asked.header, asked.question);
  }
  // The forwarder's own time limit bounds the wait.
  return Relayed(fwd_->Forward(base::Context::Background(clock_), fakeip_server_, query), asked.header,
                 asked.question);
}

base::Result<Bytes> Server::Relayed(base::Result<Bytes> answer, const Header& query,
                                    const Question& question) const {
  if (!answer) return Reply(query, question, kRcodeServerFailure);
  // Done before the answer is returned, so the addresses are in the set by the time the client can
  // connect to them.
  RegisterA(*answer);
  return answer;
}

void Server::RegisterA(std::span<const std::uint8_t> answer) const {
  if (!direct_) return;
  Parser parser(answer);
  if (!parser.ReadHeader()) return;
  // Stops at the end of the section or at the first broken record. Addresses found before that
  // stay registered, and the answer is relayed either way.
  for (auto record = parser.NextAnswer(); record; record = parser.NextAnswer()) {
    if (record->type != kTypeA) continue;
    if (auto addr = RecordAddress(*record)) direct_->Add(*addr);
  }
}

base::Result<Bytes> Server::ForwardToAny(const std::vector<std::string>& servers,
                                         std::span<const std::uint8_t> query) const {
  if (servers.empty()) return base::Fail(base::Error("这条 split 路由一台内网 DNS 都没有"));
  // The thread pool is made by SetSplit alone, so a forwarder set through the filter is not enough
  // here.
  if (!fwd_ || !forwarding_) return base::Fail(base::Error("没有配转发器,split 路由用不了"));
  // One limit covers all servers together, and it starts before posting, so time spent waiting for
  // a thread counts too.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(clock_), kSplitTimeout);
  // Shared with the tasks, since slower ones may still put their results after this call has
  // returned. The query is copied for the same reason: the caller's bytes may be gone by then.
  auto queue = std::make_shared<ResultQueue>();
  auto shared_query = std::make_shared<const Bytes>(query.begin(), query.end());
  for (const std::string& server : servers) {
    const bool posted = forwarding_->Post([forwarder = fwd_, ctx, server, shared_query, queue] {
      queue->Put(forwarder->Forward(ctx, server, *shared_query));
    });
    // A refused task still puts a result, so the loop below finds one per server. With three
    // servers and one refusal there are still three results to take; without this line the last
    // Take would wait forever.
    if (!posted) queue->Put(base::Fail(base::Errorf("forward to {}: too many exchanges", server)));
  }
  std::optional<base::Error> last_error;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto result = queue->Take();
    // An empty answer is neither a win nor an error, so the loop goes on to the next result. The
    // first usable one cancels the exchanges still running.
    if (result && !result->empty()) {
      cancel();
      return result;
    }
    if (!result) last_error = result.error();
  }
  cancel();
  if (last_error) return base::Fail(*last_error);
  // Reached when every server gave an empty answer and none gave an error.
  return base::Fail(base::Error("一组内网 DNS 都没给出应答"));
}

std::vector<base::IPAddr> Server::StaticA(const std::string& name) const {
  std::shared_lock lock(static_mu_);
  auto found = static_a_.find(name);
  // Returns a copy, so the caller can go on using the addresses after the lock is released and the
  // table replaced.
  return found == static_a_.end() ? std::vector<base::IPAddr>{} : found->second;
}

void Server::SetStaticA(const std::map<std::string, std::vector<base::IPAddr>>& records,
                        const std::shared_ptr<splitdns::Set>& direct) {
  // Built in full before the lock is taken, so queries wait only for the final move and see either
  // the old table or the new one.
  std::unordered_map<std::string, std::vector<base::IPAddr>> table;
  for (const auto& [raw_name, addrs] : records) {
    std::string name = config::NormalizeHostName(raw_name);
    if (name.empty()) continue;
    std::vector<base::IPAddr> kept;
    for (const base::IPAddr& addr : addrs) {
      base::IPAddr unmapped = addr.Unmap();
      if (!unmapped.IsValid()) continue;
      kept.push_back(unmapped);
      if (direct) direct->Add(unmapped);
    }
    // When two raw names normalise to the same one, the later in map order replaces the earlier;
    // their addresses are not merged.
    table[name] = std::move(kept);
  }
  std::unique_lock lock(static_mu_);
  static_a_ = std::move(table);
}

void Server::SetSplit(std::vector<SplitRoute> routes, std::shared_ptr<Forwarder> forwarder,
                      std::shared_ptr<splitdns::Set> direct) {
  // Replaces the forwarder and set even if SetFakeipFilter gave some before, whereas that method
  // fills them in only when missing. The order of the two calls therefore decides whose are used.
  // The thread pool is made once and kept by later calls.
  splits_ = std::move(routes);
  fwd_ = std::move(forwarder);
  direct_ = std::move(direct);
  if (!forwarding_) {
    forwarding_ = std::make_unique<base::ElasticPool>(base::ElasticPoolOptions{
        .name = "dns-forward", .max_threads = kForwardThreads, .max_waiting = kWaitingForwards});
  }
}

void Server::SetFakeipFilter(const std::vector<std::string>& names, std::string server,
                             std::shared_ptr<Forwarder> forwarder,
                             std::shared_ptr<splitdns::Set> direct) {
  if (names.empty()) return;
  fakeip_filter_ = std::make_shared<const route::DomainSet>(route::NewDomainSet(names));
  fakeip_server_ = std::move(server);
  if (!fwd_) fwd_ = std::move(forwarder);
  if (!direct_) direct_ = std::move(direct);
}

}  // namespace trelm::dns
