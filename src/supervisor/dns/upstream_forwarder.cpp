/*
 * Sends a raw DNS query to one upstream and returns a raw DNS reply, choosing the transport by how
 * the server is written. Plain servers go straight to the UDP forwarder. For a URL, the query is
 * parsed, its question is asked over HTTPS, and a reply is built from the answer with the query's
 * id and question, so the caller sees the same wire format either way. Transport and parse
 * failures come back as errors, while a failure status from the DoH server becomes a normal reply.
 */
#include "supervisor/dns/upstream_forwarder.h"

#include "supervisor/dns/resolvers.h"

#include <string>

namespace trelm::supervisor {

namespace {

// Drops one trailing dot, so "example.com." is asked as "example.com". The root name "." is kept,
// because stripping it would leave an empty name.
std::string QueryName(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Records are owned by the asked name, not by the name inside the DoH entry, so a client accepts
// them without seeing the CNAME steps between.
std::vector<dns::Record> AnswerRecords(const dns::Question& question, const DoHAnswer& answer) {
  std::vector<dns::Record> records;
  if (question.type == dns::kTypeA) {
    for (const base::IPAddr& addr : answer.Addresses()) {
      if (addr.Is4()) {
        records.push_back(dns::AddressRecord(question.name, UpstreamForwarder::kAnswerTTL, addr));
      }
    }
    return records;
  }
  for (const DoHAnswer::Entry& entry : answer.answers) {
    // Both types must be PTR. For a question that is neither A nor PTR, each entry is skipped and
    // the result is empty.
    if (entry.type != dns::kTypePTR || question.type != dns::kTypePTR) continue;
    auto target = dns::EncodeName(entry.data);
    // A target that cannot be encoded as a DNS name is dropped alone; the remaining entries are
    // still used.
    if (!target) continue;
    records.push_back(dns::Record{.name = question.name,
                                  .type = dns::kTypePTR,
                                  .klass = dns::kClassIN,
                                  .ttl = UpstreamForwarder::kAnswerTTL,
                                  .data = std::move(*target)});
  }
  return records;
}

}  // namespace

base::Result<dns::Bytes> UpstreamForwarder::Forward(const base::Context& ctx,
                                                    std::string_view server,
                                                    std::span<const std::uint8_t> query) {
  // A URL is a DoH server (the China DNS server may be one); "host:port" is plain DNS.
  if (server.find("://") != std::string_view::npos) return ForwardDoH(ctx, server, query);
  return udp_->Forward(ctx, server, query);
}

base::Result<dns::Bytes> UpstreamForwarder::ForwardDoH(const base::Context& ctx,
                                                       std::string_view url,
                                                       std::span<const std::uint8_t> query) const {
  dns::Parser parser(query);
  auto header = parser.ReadHeader();
  if (!header) return base::Fail(header.error());
  // Only the first question is read, and the reply repeats just that one.
  auto question = parser.NextQuestion();
  if (!question) return base::Fail(question.error());
  // A is sent by letter and other types by number, so a PTR question goes out as "12".
  const std::string type =
      question->type == dns::kTypeA ? "A" : std::to_string(question->type);
  auto answer = dohResolver(std::string(url), doh_).Query(ctx, QueryName(question->name), type);
  if (!answer) return base::Fail(answer.error());
  // The header's response code has four bits, so 0 to 15 fit. A status of 3 is passed on as 3,
  // while 23 or -1 becomes a server failure instead of being cut down to some other code.
  const bool known_rcode = answer->status >= 0 && answer->status <= 15;
  dns::Message reply{
      .header = {.id = header->id,
                 .response = true,
                 .opcode = header->opcode,
                 .recursion_desired = header->recursion_desired,
                 .recursion_available = true,
                 .rcode = known_rcode ? static_cast<std::uint8_t>(answer->status)
                                      : dns::kRcodeServerFailure},
      .questions = {*question},
  };
  if (answer->status == 0) reply.answers = AnswerRecords(*question, *answer);
  return dns::Build(reply);
}

}  // namespace trelm::supervisor
