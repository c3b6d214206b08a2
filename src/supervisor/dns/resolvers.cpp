/*
 * Resolves host names either with plain DNS messages over UDP and TCP or with JSON answers fetched
 * over HTTPS, and picks between the two from the form of the server's address. The plain path asks
 * for IPv4 and IPv6 addresses together over UDP, repeats a truncated answer over TCP, and then
 * merges what arrived. Each question carries its own answer, so a failed exchange can still leave
 * a usable result behind. The HTTPS path makes one request and turns the JSON into the same kind
 * of address list. Both paths go through the dialer they are given, or an unbound one when there
 * is none.
 */
#include "supervisor/dns/resolvers.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/host_port.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/url.h"
#include "dns/message.h"
#include "hostnet/bound_dialer.h"
#include "supervisor/dns/dns_helpers.h"

namespace trelm::supervisor {

namespace {

// Counted afresh for each exchange, so a TCP retry gets its own 5 s after the UDP exchange; only
// the context's deadline bounds the whole lookup.
constexpr std::chrono::seconds kExchangeTimeout{5};
// Once one question's answer settles the name (addresses, or no such name), the other may
// take only this much longer: a server that drops one type (AAAA, often) must not hold back the answer that
// came until the whole exchange times out. Answers to questions sent together come
// back together, far inside this.
constexpr std::chrono::milliseconds kOtherAnswerGrace{250};
constexpr std::size_t kMaxUDPAnswer = 1500;
// A CNAME chain longer than this is not followed further.
constexpr int kMaxChain = 8;

std::shared_ptr<const hostnet::ContextDialer> OrUnbound(
    std::shared_ptr<const hostnet::ContextDialer> dialer) {
  if (dialer) return dialer;
  return std::make_shared<hostnet::BoundInterfaceDialer>(0);
}

std::uint16_t RandomID() {
  const std::string bytes = base::RandomBytes(2);
  // Bytes 0x12 and 0x34 give 0x1234. The casts to unsigned matter: a negative char would be
  // sign-extended and overwrite the high byte.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[0]) << 8) |
                                    static_cast<std::uint8_t>(bytes[1]));
}

// "example.com" becomes "example.com." and an empty host becomes "."; a name already ending in a
// dot is unchanged.
std::string Fqdn(std::string_view host) {
  std::string name(host);
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// One question being asked of the server.
struct Lookup {
  dns::Question question;
  std::uint16_t id = 0;
  dns::Bytes wire;
  // Empty until a matching answer arrives, and emptied again when a truncated one is to be
  // repeated over TCP.
  std::optional<dns::Message> answer;
};

// The question and ID are kept beside the encoded query because Answers compares each reply with
// them.
base::Result<Lookup> MakeLookup(const std::string& name, std::uint16_t type) {
  Lookup lookup{.question = {.name = name, .type = type, .klass = dns::kClassIN}, .id = RandomID()};
  dns::Message query;
  query.header.id = lookup.id;
  query.header.recursion_desired = true;
  query.questions.push_back(lookup.question);
  auto wire = dns::Build(query);
  if (!wire) return base::Fail(wire.error());
  lookup.wire = std::move(*wire);
  return lookup;
}

bool Answers(const dns::Message& message, const Lookup& lookup) {
  // The type check is what tells the A answer from the AAAA answer, since both questions share a
  // name and a socket.
  return message.header.response && message.header.id == lookup.id &&
         message.questions.size() == 1 && message.questions[0].type == lookup.question.type &&
         message.questions[0].klass == lookup.question.klass &&
         dns::EqualNames(message.questions[0].name, lookup.question.name);
}

// The exchange's deadline: 5 s, or the context's when that comes first.
base::Clock::TimePoint ExchangeDeadline(const base::Context& ctx) {
  auto deadline = base::RealClock().Now() + kExchangeTimeout;
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  return deadline;
}

base::Status SetExchangeDeadline(hostnet::Conn& conn, const base::Context& ctx) {
  return conn.SetDeadline(ExchangeDeadline(ctx));
}

// A write may take only part of the bytes, so the loop goes on with the rest.
base::Status WriteAll(hostnet::Conn& conn, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = conn.Write(std::as_bytes(bytes));
    if (!written) return base::Fail(written.error());
    bytes = bytes.subspan(*written);
  }
  return base::Ok();
}

base::Status ReadFull(hostnet::Conn& conn, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto read = conn.Read(std::as_writable_bytes(buffer));
    if (!read) return base::Fail(read.error());
    // A read of zero bytes means the peer closed; without this check the loop would never end.
    if (*read == 0) return base::Fail(hostnet::ErrUnexpectedEOF);
    buffer = buffer.subspan(*read);
  }
  return base::Ok();
}

// Declared early because the UDP exchange needs it, while its body uses AnswerAddresses further
// down.
bool Settles(const Lookup& lookup);

// Both questions in flight on one datagram socket; answers are taken only when their ID
// and question match, so a stray datagram is never believed. The wait ends when every
// question has its answer, at the deadline, or kOtherAnswerGrace after the first answer
// that settles the name; an error says why the wait ended early, and the answers that
// came are kept either way.
base::Status ExchangeUDP(const base::Context& ctx, const hostnet::ContextDialer& dialer,
                         const std::string& server, std::span<Lookup> lookups) {
  auto conn = dialer.DialContext(ctx, "udp", server);
  if (!conn) return base::Fail(conn.error());
  hostnet::Conn& socket = **conn;
  // Closing the socket wakes a blocked read when the context ends. The registration is declared
  // after the connection, so it is destroyed first, while the socket it refers to still exists.
  base::DoneRegistration close_on_done = ctx.OnDone([&socket] { (void)socket.Close(); });
  const base::Clock::TimePoint deadline = ExchangeDeadline(ctx);
  if (auto set = socket.SetDeadline(deadline); !set) return set;
  // Both queries go out before the first read, so the lookup waits for the slower answer and not
  // for the sum of the two.
  for (const Lookup& lookup : lookups) {
    if (auto written = WriteAll(socket, lookup.wire); !written) return written;
  }
  std::size_t pending = lookups.size();
  bool grace_started = false;
  std::array<std::uint8_t, kMaxUDPAnswer> buffer;
  while (pending > 0) {
    auto read = socket.Read(std::as_writable_bytes(std::span(buffer)));
    // This is also how the grace period ends: the read times out and its error is returned, with
    // the first answer already stored in its lookup.
    if (!read) return base::Fail(read.error());
    auto message = dns::Parse(std::span<const std::uint8_t>(buffer.data(), *read));
    // A datagram that cannot be parsed is skipped, and the wait goes on under the same deadline.
    if (!message) continue;
    for (Lookup& lookup : lookups) {
      // Skipping answered lookups keeps a duplicate reply from lowering the pending count twice.
      if (lookup.answer || !Answers(*message, lookup)) continue;
      lookup.answer = std::move(*message);
      --pending;
      if (!grace_started && pending > 0 && Settles(lookup)) {
        grace_started = true;
        const auto grace_end = base::RealClock().Now() + kOtherAnswerGrace;
        // The grace may only shorten the wait. An answer after 40 ms moves the read deadline to
        // about 290 ms, but one after 4.9 s would move it past the 5 s limit, so the deadline
        // stays.
        if (grace_end < deadline) {
          if (auto set = socket.SetReadDeadline(grace_end); !set) return set;
        }
      }
      // The message has been moved into its lookup and must not be compared with the next one.
      break;
    }
  }
  return base::Ok();
}

base::Status ExchangeTCP(const base::Context& ctx, const hostnet::ContextDialer& dialer,
                         const std::string& server, Lookup& lookup) {
  auto conn = dialer.DialContext(ctx, "tcp", server);
  if (!conn) return base::Fail(conn.error());
  hostnet::Conn& stream = **conn;
  base::DoneRegistration close_on_done = ctx.OnDone([&stream] { (void)stream.Close(); });
  if (auto set = SetExchangeDeadline(stream, ctx); !set) return set;
  const std::size_t size = lookup.wire.size();
  // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are
  // announced as 0x01 0x2C, and the answer's length is decoded the same way.
  const std::array<std::uint8_t, 2> prefix = {static_cast<std::uint8_t>(size >> 8),
                                              static_cast<std::uint8_t>(size)};
  if (auto written = WriteAll(stream, prefix); !written) return written;
  if (auto written = WriteAll(stream, lookup.wire); !written) return written;
  std::array<std::uint8_t, 2> length;
  if (auto read = ReadFull(stream, length); !read) return read;
  dns::Bytes answer((std::size_t{length[0]} << 8) | length[1]);
  if (auto read = ReadFull(stream, answer); !read) return read;
  auto message = dns::Parse(answer);
  if (!message) return base::Fail(message.error());
  // Unlike on UDP, a mismatch is final: this connection carries one question, so no later reply is
  // waited for.
  if (!Answers(*message, lookup)) return base::Fail(base::Error("answer does not match the query"));
  lookup.answer = std::move(*message);
  return base::Ok();
}

// The addresses the answer gives for the name, following its CNAME chain.
std::vector<base::IPAddr> AnswerAddresses(const dns::Message& answer, std::string name) {
  std::vector<std::string> names = {name};
  // Each hop scans the answer section from its start, so the CNAME records may come in any order.
  // The hop limit also ends a chain that loops back on itself.
  for (int hop = 0; hop < kMaxChain; ++hop) {
    bool followed = false;
    for (const dns::Record& record : answer.answers) {
      if (record.type != dns::kTypeCNAME || !dns::EqualNames(record.name, name)) continue;
      auto target = dns::RecordTarget(record);
      if (!target) continue;
      name = *target;
      names.push_back(name);
      followed = true;
      break;
    }
    if (!followed) break;
  }
  std::vector<base::IPAddr> addrs;
  for (const dns::Record& record : answer.answers) {
    bool owned = false;
    for (const std::string& owner : names) owned = owned || dns::EqualNames(record.name, owner);
    if (!owned) continue;
    // Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so callers see one form.
    if (auto addr = dns::RecordAddress(record)) addrs.push_back(addr->Unmap());
  }
  return addrs;
}

// A full answer (not truncated) that gives the name an address, or says it does not
// exist: what the other question adds is no longer needed to answer the lookup.
bool Settles(const Lookup& lookup) {
  // A truncated answer settles nothing, because it will be thrown away and asked again over TCP.
  if (!lookup.answer || lookup.answer->header.truncated) return false;
  return lookup.answer->header.rcode == dns::kRcodeNameError ||
         !AnswerAddresses(*lookup.answer, lookup.question.name).empty();
}

base::Error LookupFailure(std::string_view host, std::string_view server, std::string_view why,
                          bool not_found) {
  base::Error err(fmt::format("lookup {} on {}: {}", host, server, why));
  // Lets callers tell a missing name from a failed lookup without reading the message text.
  err.WithDetail(hostnet::LookupError{.not_found = not_found});
  return err;
}

}  // namespace

base::Result<std::vector<base::IPAddr>> dnsResolver::ResolveAll(const base::Context& ctx,
                                                                std::string_view host) const {
  // An address literal is returned as it is, without asking the server.
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{literal->Unmap()};
  const std::string name = Fqdn(host);
  std::array<Lookup, 2> lookups;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    // IPv4 is asked first and the results are merged in this order, so Resolve, which takes the
    // first address, prefers IPv4 whichever answer arrived sooner.
    auto lookup = MakeLookup(name, i == 0 ? dns::kTypeA : dns::kTypeAAAA);
    if (!lookup) return base::Fail(LookupFailure(host, server_, lookup.error().message(), false));
    lookups[i] = std::move(*lookup);
  }
  const auto dialer = OrUnbound(dialer_);
  // What answered in time is used: a question left without its answer (dropped, or its
  // retry over TCP failed) fails the lookup only when no answer gives an address, or
  // when the context ended.
  base::Status exchanged = ExchangeUDP(ctx, *dialer, server_, lookups);
  for (Lookup& lookup : lookups) {
    if (lookup.answer && lookup.answer->header.truncated) {
      // Cleared before the retry, so that a failed retry counts as unanswered instead of leaving
      // the partial answer in use.
      lookup.answer.reset();
      if (auto retried = ExchangeTCP(ctx, *dialer, server_, lookup); !retried) exchanged = retried;
    }
  }
  // Reads the error in `exchanged`, so it may be called only when there is one. A lookup without
  // an answer guarantees that: the UDP exchange succeeds only with every question answered, and a
  // failed TCP retry stores its own error.
  const auto failure = [&] {
    base::Error err = LookupFailure(host, server_, exchanged.error().message(), false);
    err.WithCause(exchanged.error());
    return base::Fail(std::move(err));
  };
  if (!exchanged && ctx.Done()) return failure();
  std::vector<base::IPAddr> addrs;
  bool not_found = false;
  bool failed = false;
  bool unanswered = false;
  for (const Lookup& lookup : lookups) {
    if (!lookup.answer) {
      unanswered = true;
      continue;
    }
    const std::uint8_t rcode = lookup.answer->header.rcode;
    not_found = not_found || rcode == dns::kRcodeNameError;
    failed = failed || (rcode != dns::kRcodeSuccess && rcode != dns::kRcodeNameError);
    for (const base::IPAddr& addr : AnswerAddresses(*lookup.answer, name)) addrs.push_back(addr);
  }
  // The order of these checks matters: a "no such name" reply covers every record type, so it
  // outranks a question that went unanswered, which in turn outranks a server error code.
  if (addrs.empty() && not_found) {
    return base::Fail(LookupFailure(host, server_, "no such host", true));
  }
  // Without any address, a question left without its answer is the lookup's failure.
  if (addrs.empty() && unanswered) return failure();
  if (addrs.empty() && failed) {
    return base::Fail(LookupFailure(host, server_, "server misbehaving", false));
  }
  // May be empty: when both answers succeed without any address, that is no error here, and
  // Resolve turns it into one.
  return addrs;
}

base::Result<base::IPAddr> dnsResolver::Resolve(const base::Context& ctx,
                                                std::string_view host) const {
  auto addrs = ResolveAll(ctx, host);
  if (!addrs) return base::Fail(addrs.error());
  if (addrs->empty()) return base::Fail(base::Errorf("no addresses resolved for {}", host));
  return addrs->front();
}

std::vector<base::IPAddr> DoHAnswer::Addresses() const {
  std::vector<base::IPAddr> addrs;
  for (const Entry& entry : answers) {
    // Other entries, such as CNAME, carry a name in their data instead of an address.
    if (entry.type != dns::kTypeA && entry.type != dns::kTypeAAAA) continue;
    if (auto addr = base::ParseAddr(entry.data)) addrs.push_back(addr->Unmap());
  }
  return addrs;
}

// One unreadable field rejects the whole answer, so a caller never gets part of the entries.
base::Result<DoHAnswer> parseDoHAnswer(std::string_view body) {
  auto invalid = [](const base::Error& cause) {
    return base::Fail(base::Errorf("the DoH response was not valid JSON: {}", cause));
  };
  auto document = base::json::Parse(body);
  if (!document) return invalid(document.error());
  auto fields = base::json::Fields::Of(*document, "dohResponse");
  if (!fields) return invalid(fields.error());
  DoHAnswer answer;
  if (auto read = fields->Read("Status", answer.status); !read) return invalid(read.error());
  auto entries = fields->Objects("Answer", "dohAnswer");
  if (!entries) return invalid(entries.error());
  for (const base::json::Fields& entry : *entries) {
    DoHAnswer::Entry out;
    if (auto read = entry.Read("type", out.type); !read) return invalid(read.error());
    if (auto read = entry.Read("data", out.data); !read) return invalid(read.error());
    answer.answers.push_back(std::move(out));
  }
  return answer;
}

base::Result<DoHAnswer> dohResolver::Query(const base::Context& ctx, std::string_view host,
                                           std::string_view type) const {
  // The query string is appended with "?", so the configured URL must not already contain one.
  // Host "example.com" and type "A" give "?name=example.com&type=A".
  const std::string url = url_ + "?name=" + base::QueryEscape(host) + "&type=" + std::string(type);
  auto reply = client_->Get(ctx, url, {"Accept: application/dns-json"});
  if (!reply) return base::Fail(base::Errorf("DoH request: {}", reply.error()));
  // Redirects are not followed, so a 3xx reply ends here as an error too.
  if (reply->status != 200) return base::Fail(base::Errorf("DoH returned {}", reply->status));
  return parseDoHAnswer(reply->body);
}

base::Result<std::vector<base::IPAddr>> dohResolver::ResolveAll(const base::Context& ctx,
                                                                std::string_view host) const {
  auto answer = Query(ctx, host);
  if (!answer) return base::Fail(answer.error());
  // Status is the DNS response code, separate from the HTTP status: a missing name arrives as HTTP
  // 200 with a nonzero Status.
  if (answer->status != 0) {
    return base::Fail(base::Errorf("DoH resolution failed, Status={}", answer->status));
  }
  std::vector<base::IPAddr> addrs = answer->Addresses();
  // Here an empty result is an error, unlike in dnsResolver, which is why Resolve below can take
  // the first address without checking.
  if (addrs.empty()) return base::Fail(base::Error("the DoH answer had no A/AAAA records"));
  return addrs;
}

base::Result<base::IPAddr> dohResolver::Resolve(const base::Context& ctx,
                                                std::string_view host) const {
  auto addrs = ResolveAll(ctx, host);
  if (!addrs) return base::Fail(addrs.error());
  return addrs->front();
}

std::shared_ptr<const HTTPGetter> newDoHClient(std::shared_ptr<const hostnet::ContextDialer> dialer,
                                               std::string ca_file) {
  return std::make_shared<const HTTPGetter>(
      OrUnbound(std::move(dialer)),
      HTTPGetOptions{.timeout = dohResolver::kTimeout,
                     .max_body = dohResolver::kMaxBody,
                     .http2 = true,
                     .ca_file = std::move(ca_file)});
}

bool isDoHAddress(std::string_view server) {
  return base::ToLower(server.substr(0, 8)) == "https://";
}

std::shared_ptr<const UpstreamResolver> newResolver(
    std::string_view server, std::shared_ptr<const hostnet::ContextDialer> base_dialer,
    std::string ca_file) {
  if (isDoHAddress(server)) {
    return std::make_shared<const dohResolver>(std::string(server),
                                               newDoHClient(std::move(base_dialer),
                                                            std::move(ca_file)));
  }
  // The CA file is not used on this path, since plain DNS has no TLS. A null dialer may be passed
  // on, as ResolveAll replaces it with an unbound one.
  return std::make_shared<const dnsResolver>(normalizeDNSServerAddr(server),
                                             std::move(base_dialer));
}

}  // namespace trelm::supervisor
