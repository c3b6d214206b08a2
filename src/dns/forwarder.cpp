/*
 * Sends a query over a fresh UDP connection and reads datagrams until one matches it. The query's
 * ID and first question are parsed up front and serve as the yardstick for each datagram. The
 * socket's deadline and the context's end both break the wait, and each exchange has its own
 * socket, so calls share only the dialer.
 */
#include "dns/forwarder.h"

#include <array>

namespace trelm::dns {
namespace {

// Owns its question, so it does not depend on how the parser holds the query bytes.
struct Expected {
  std::uint16_t id = 0;
  Question question;
};

base::Result<Expected> ExpectedOf(std::span<const std::uint8_t> query) {
  Parser parser(query);
  auto header = parser.ReadHeader();
  if (!header) return base::Fail(header.error());
  auto question = parser.NextQuestion();
  if (!question) return base::Fail(question.error());
  return Expected{.id = header->id, .question = std::move(*question)};
}

// An answer counts only when it answers our query: a datagram from anyone who can reach
// the socket, or a late answer to an earlier query, would otherwise put its addresses
// into the split-DNS set.
bool Answers(std::span<const std::uint8_t> answer, const Expected& expected) {
  Parser parser(answer);
  auto header = parser.ReadHeader();
  // The response bit matters as well as the ID: an echoed copy of our own query has the right ID
  // and question but is no answer.
  if (!header || !header->response || header->id != expected.id) return false;
  auto question = parser.NextQuestion();
  return question && question->type == expected.question.type &&
         question->klass == expected.question.klass &&
         EqualNames(question->name, expected.question.name);
}

hostnet::Conn::Deadline ExchangeDeadline(const base::Context& ctx) {
  auto deadline = base::RealClock().Now() + UDPForwarder::kTimeout;
  auto ctx_deadline = ctx.Deadline();
  // Deadlines can be compared only when taken from the same clock. With 300 ms left the context's
  // deadline wins; with 8 s left the 5 s limit does. A context on another clock still ends the
  // exchange through the OnDone close.
  if (ctx_deadline && &ctx.clock() == &base::RealClock() && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  return deadline;
}

}  // namespace

base::Result<Bytes> UDPForwarder::Forward(const base::Context& ctx, std::string_view server,
                                          std::span<const std::uint8_t> query) {
  // Parsed before dialing, so a malformed query opens no socket.
  auto expected = ExpectedOf(query);
  if (!expected) return base::Fail(base::Errorf("解析 DNS 查询: {}", expected.error()));
  auto conn = dialer_->DialContext(ctx, "udp", server);
  if (!conn) return base::Fail(base::Errorf("拨内网 DNS {}: {}", server, conn.error()));
  hostnet::Conn& socket = **conn;
  // Declared after the connection, so it is unregistered before the socket goes.
  base::DoneRegistration close_on_done = ctx.OnDone([&socket] { (void)socket.Close(); });
  // Set once for the whole exchange: dropped datagrams do not extend the wait, however many
  // arrive.
  if (auto status = socket.SetDeadline(ExchangeDeadline(ctx)); !status) {
    return base::Fail(base::Errorf("发查询: {}", status.error()));
  }
  if (auto written = socket.Write(std::as_bytes(query)); !written) {
    return base::Fail(base::Errorf("发查询: {}", written.error()));
  }
  std::array<std::uint8_t, kMaxAnswer> buffer;
  for (;;) {
    auto read = socket.Read(std::as_writable_bytes(std::span(buffer)));
    // Timeout and cancellation both leave the loop here, the latter because the socket was closed
    // under the read.
    if (!read) return base::Fail(base::Errorf("读应答: {}", read.error()));
    std::span<const std::uint8_t> answer(buffer.data(), *read);
    if (Answers(answer, *expected)) return Bytes(answer.begin(), answer.end());
  }
}

std::shared_ptr<Forwarder> NewUDPForwarder(std::shared_ptr<const hostnet::ContextDialer> dialer) {
  return std::make_shared<UDPForwarder>(std::move(dialer));
}

}  // namespace trelm::dns
