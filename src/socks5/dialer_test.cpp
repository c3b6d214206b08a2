// The client against scripted servers: malformed answers, early closes, silence, and the
// UDP relay's framing, addressing and filtering.
#include "socks5/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/system_error.h"
#include "base/thread.h"
#include "socks5/test_peers.h"

namespace trelm::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::BindOn;
using testing::PortOf;
using testing::Raw;
using testing::RecvN;
using testing::ScriptedServer;
using testing::SendAll;
using testing::WaitPeerClose;

// A view, not a copy: the text must outlive the returned span.
std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::unique_ptr<Dialer> DialerFor(const std::string& addr) {
  auto dialer = NewDialer(addr);
  EXPECT_TRUE(dialer);
  return std::move(*dialer);
}

// What a client without credentials must send first. It offers a single method, so the server can
// only accept that one or refuse.
const std::string kGreeting = Raw({5, 1, 0});
const std::string kNoAuth = Raw({5, 0});
// The ASSOCIATE request carries the all-zero address and port, not the target; the target travels
// in the header of each datagram.
const std::string kAssociate = Raw({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

TEST(NewDialer, NeedsAPort) {
  auto dialer = NewDialer("127.0.0.1");
  ASSERT_FALSE(dialer);
  EXPECT_EQ(dialer.error().message(),
            "socks5 server: address 127.0.0.1: missing port in address");
}

// Nothing has to listen on port 1, because the network name is checked before a socket is opened.
TEST(DialContext, RefusesUnknownNetworks) {
  auto dial = DialerFor("127.0.0.1:1")->DialContext(base::Context::Background(), "unix", "x:1");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), "socks5: unsupported network \"unix\"");
}

TEST(DialContext, UnreachableServerKeepsTheSystemError) {
  std::string server;
  {
    // A port that was just free: nothing listens on it once the socket is gone.
    testing::Fd unused = BindOn(SOCK_STREAM, "127.0.0.1");
    // The port is noted while the socket is still open; the end of this block then frees it.
    server = "127.0.0.1:" + std::to_string(PortOf(unused.get()));
  }
  auto dial = DialerFor(server)->DialContext(base::Context::Background(), "tcp", "192.0.2.1:80");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), "dial tcp " + server + ": connect: connection refused");
  // The errno must stay findable beneath the "dial tcp" text wrapped around it.
  EXPECT_TRUE(base::IsErrno(dial.error(), ECONNREFUSED));
}

// Each malformed or short answer fails both CONNECT and UDP ASSOCIATE with its text.
TEST(DialContext, MalformedAnswersFailWithTheirTexts) {
  // With read_request set, the answer's first two bytes are the method reply and the rest is the
  // reply to the request. "EOF" is expected when the server closes before any byte of a message,
  // "unexpected EOF" when it closes partway through one.
  struct Case {
    const char* what;
    std::string answer;  // sent after the greeting is read; then the server closes
    bool read_request;   // whether the server reads the request before the reply part
    std::string message;
  } cases[] = {
      {"auth required", Raw({5, 0xff}), false, "socks5 no-auth rejected: [5 255]"},
      {"wrong version in method reply", Raw({4, 0}), false, "socks5 no-auth rejected: [4 0]"},
      {"closed before method reply", "", false, "EOF"},
      {"half a method reply", Raw({5}), false, "unexpected EOF"},
      {"bad reply version", kNoAuth + Raw({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), true,
       "bad socks version 4"},
      {"reply code", kNoAuth + Raw({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), true, "socks5 reply code 1"},
      {"unknown bound type", kNoAuth + Raw({5, 0, 0, 9}), true,
       "unsupported socks address type 9"},
      {"short bound address", kNoAuth + Raw({5, 0, 0, 1, 127, 0}), true, "unexpected EOF"},
      {"closed before reply", kNoAuth, true, "EOF"},
  };
  for (const char* network : {"tcp", "udp"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(network) + ": " + c.what);
      // Declared outside the server's block so that it outlives the script that writes it.
      std::string greeting_seen;
      {
        ScriptedServer server([&](int conn) {
          // The script reads what the client sent before it closes: closing a TCP socket with
          // unread bytes can send a reset, and the client would then report that instead of EOF.
          greeting_seen = RecvN(conn, 3);
          if (c.read_request) {
            // For "reply code" this sends 5 0, waits for the request, then sends 5 1 0 1 and the
            // address. For "closed before reply" the second part is empty, so the client sees a
            // close right after its request.
            SendAll(conn, c.answer.substr(0, 2));
            RecvN(conn, 10);  // both requests are 10 bytes for an IPv4 target
            SendAll(conn, c.answer.substr(2));
          } else {
            SendAll(conn, c.answer);
          }
        });
        auto dial = DialerFor(server.addr())
                        ->DialContext(base::Context::Background(), network, "192.0.2.1:80");
        ASSERT_FALSE(dial);
        EXPECT_EQ(dial.error().message(), c.message);
      }
      // Checked after the block, when the server is gone and no longer writes the string.
      EXPECT_EQ(greeting_seen, kGreeting);
    }
  }
}

// A server that accepts and then never answers: the context's end bounds every step.
TEST(DialContext, SilentServerHonoursDeadlineAndCancel) {
  for (const char* network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    {
      // The server accepts but sends nothing, so the dial gets stuck waiting for the method reply.
      ScriptedServer server([](int conn) { WaitPeerClose(conn); });
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
      const auto start = std::chrono::steady_clock::now();
      auto dial = DialerFor(server.addr())->DialContext(ctx, network, "192.0.2.1:80");
      const auto took = std::chrono::steady_clock::now() - start;
      cancel();
      ASSERT_FALSE(dial);
      EXPECT_EQ(dial.error().message(), "i/o timeout");
      EXPECT_TRUE(base::Is(dial.error(), base::ErrDeadlineExceeded));
      // The lower bound leaves 50 ms of slack under the 200 ms deadline. The upper one tolerates a
      // slow machine yet stays well below the 10 s default connect timeout, so passing shows that
      // the context ended the dial.
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 3s);
    }
    {
      // Here the greeting is answered, so the cancel is meant to land one step later, while the
      // client awaits the reply to its request.
      ScriptedServer server([](int conn) {
        RecvN(conn, 3);
        SendAll(conn, Raw({5, 0}));
        WaitPeerClose(conn);
      });
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // The cancel has to come from another thread, as this one is blocked in DialContext. The 100
      // ms let the dial reach its wait first.
      base::Thread canceller([&] {
        ctx.Wait(100ms);
        cancel();
      });
      auto dial = DialerFor(server.addr())->DialContext(ctx, network, "192.0.2.1:80");
      ASSERT_FALSE(dial);
      EXPECT_EQ(dial.error().message(), "operation was canceled");
      EXPECT_TRUE(base::Is(dial.error(), base::ErrCanceled));
    }
  }
}

// A scripted UDP ASSOCIATE server whose relay is a socket the test holds.
class UDPAssociation : public ::testing::Test {
 protected:
  // Takes the reply up to and including the bound address and appends the port, known only once
  // the relay is bound. The high byte goes first: port 5353 becomes 20, 233.
  void Open(const char* relay_ip, std::string bound_reply) {
    relay_ = BindOn(SOCK_DGRAM, relay_ip);
    const std::uint16_t port = PortOf(relay_.get());
    bound_reply += Raw({port >> 8, port & 0xff});
    server_ = std::make_unique<ScriptedServer>([this, bound_reply](int conn) {
      RecvN(conn, 3);
      SendAll(conn, kNoAuth);
      // Stored before the reply is sent, so it is filled in by the time the dial succeeds.
      request_ = RecvN(conn, 10);
      SendAll(conn, bound_reply);
      // Keeps the TCP connection open, because a UDP association ends when the connection that
      // requested it does.
      WaitPeerClose(conn);
    });
    auto dial = DialerFor(server_->addr())
                    ->DialContext(base::Context::Background(), "udp", "example.com:53");
    ASSERT_TRUE(dial) << dial.error().message();
    conn_ = std::move(*dial);
  }

  // Receives one datagram at the relay, remembering its sender.
  std::string RelayReceive() {
    // Larger than any UDP payload, so a datagram is never cut here and tests can compare it whole.
    char buffer[65536];
    // recvfrom overwrites the length with the sender's, so it is reset to the full size before
    // each call.
    client_len_ = sizeof client_;
    const ssize_t n = ::recvfrom(relay_.get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&client_), &client_len_);
    return n < 0 ? "" : std::string(buffer, n);
  }
  // Sends to the address the last RelayReceive recorded, so the client must have written and the
  // relay received first. The socket is a parameter so that a test can also send from one that is
  // not the relay.
  void RelaySend(int from, std::string_view datagram) {
    ::sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client_),
             client_len_);
  }
  // The size is the room given to Read; the result holds just the bytes Read reported.
  base::Result<std::string> ClientRead(std::size_t size) {
    std::string buffer(size, '\0');
    auto n = conn_->Read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
    if (!n) return base::Fail(n.error());
    buffer.resize(*n);
    return buffer;
  }

  testing::Fd relay_;
  std::unique_ptr<ScriptedServer> server_;
  // Declared after server_ and so destroyed before it, since the server's script waits for the
  // client to close.
  std::unique_ptr<Conn> conn_;
  std::string request_;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
};

const std::string kFromHeader = Raw({0, 0, 0, 1, 192, 0, 2, 9, 0, 53});

TEST_F(UDPAssociation, UnspecifiedBoundAddressMeansTheServerHost) {
  Open("127.0.0.1", Raw({5, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(request_, kAssociate);
  EXPECT_EQ(conn_->RemoteAddr(), "127.0.0.1:" + std::to_string(PortOf(relay_.get())));
  EXPECT_TRUE(conn_->LocalAddr().starts_with("0.0.0.0:")) << conn_->LocalAddr();

  auto written = conn_->Write(AsBytes("query"));
  ASSERT_TRUE(written);
  // The count covers the payload alone. The datagram has 23 bytes: 4 fixed, 1 for the name's
  // length, 11 for the name, 2 for the port and 5 of "query".
  EXPECT_EQ(*written, 5u);
  EXPECT_EQ(RelayReceive(), Raw({0, 0, 0, 3, 11}) + "example.com" + Raw({0, 53}) + "query");

  // An empty write is still a datagram: the relay gets the 18-byte header and the caller is told
  // 0.
  written = conn_->Write(AsBytes(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 0u);
  EXPECT_EQ(RelayReceive(), Raw({0, 0, 0, 3, 11}) + "example.com" + Raw({0, 53}));
}

TEST_F(UDPAssociation, IPv6RelayIsBracketedAndUsesAnIPv6Socket) {
  // Binding to ::1 first finds out whether the host has IPv6 at all; without it the test is
  // skipped, not failed.
  testing::Fd probe = BindOn(SOCK_DGRAM, "::1");
  if (!probe.valid()) GTEST_SKIP() << "no IPv6 loopback";
  Open("::1", Raw({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(conn_->RemoteAddr(), "[::1]:" + std::to_string(PortOf(relay_.get())));
  EXPECT_TRUE(conn_->LocalAddr().starts_with("[::]:")) << conn_->LocalAddr();
  ASSERT_TRUE(conn_->Write(AsBytes("six")));
  EXPECT_TRUE(RelayReceive().ends_with("six"));
}

TEST_F(UDPAssociation, IPv4MappedRelayUsesAnIPv4Socket) {
  // The reply has an IPv6 address form but holds ::ffff:127.0.0.1. The client must unwrap it, as
  // the relay listens on an IPv4 socket.
  Open("127.0.0.1", Raw({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  EXPECT_EQ(conn_->RemoteAddr(), "127.0.0.1:" + std::to_string(PortOf(relay_.get())));
  EXPECT_TRUE(conn_->LocalAddr().starts_with("0.0.0.0:")) << conn_->LocalAddr();
  ASSERT_TRUE(conn_->Write(AsBytes("four")));
  EXPECT_TRUE(RelayReceive().ends_with("four"));
}

TEST_F(UDPAssociation, ReadTakesOnlyRelayDatagramsAndCutsLongPayloads) {
  Open("127.0.0.1", Raw({5, 0, 0, 1, 127, 0, 0, 1}));
  ASSERT_TRUE(conn_->Write(AsBytes("hello")));
  // Called only to record the client's address, which RelaySend needs.
  RelayReceive();

  // Shares the relay's IP and differs only in port, so a filter comparing just the IP would let it
  // through.
  testing::Fd stranger = BindOn(SOCK_DGRAM, "127.0.0.1");
  // Sent ahead of the relay's datagram: if it were accepted, the first read would return
  // "spoofed".
  RelaySend(stranger.get(), kFromHeader + "spoofed");
  RelaySend(relay_.get(), kFromHeader + std::string(1500, 'p'));
  auto cut = ClientRead(1000);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, std::string(1000, 'p'));

  RelaySend(relay_.get(), kFromHeader + "next");
  // The 500 bytes that did not fit are gone; this read starts at the next datagram, not at the
  // rest of the last one.
  auto next = ClientRead(1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "next");

  // The third byte, the fragment number, is 1 here. Such a datagram from the relay fails the read,
  // whereas one from a stranger is skipped silently.
  RelaySend(relay_.get(), Raw({0, 0, 1, 1, 127, 0, 0, 1, 0, 1}) + "frag");
  auto frag = ClientRead(1000);
  ASSERT_FALSE(frag);
  EXPECT_EQ(frag.error().message(), "unsupported socks5 udp header");
}

TEST_F(UDPAssociation, ReadDeadlineAndClose) {
  Open("127.0.0.1", Raw({5, 0, 0, 1, 127, 0, 0, 1}));
  // The deadline is a point in time, not a duration. The relay sends nothing, so only the deadline
  // can end the read.
  ASSERT_TRUE(conn_->SetReadDeadline(base::RealClock().Now() + 100ms));
  auto timed_out = ClientRead(100);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), ErrIOTimeout));

  // Close from another task wakes a read without deadline.
  ASSERT_TRUE(conn_->SetDeadline(std::nullopt));
  base::Thread closer([&] {
    // Give the read time to block first; it must wake however long it has waited.
    base::Context::Background().Wait(100ms);
    EXPECT_TRUE(conn_->Close());
  });
  auto closed = ClientRead(100);
  ASSERT_FALSE(closed);
  // ErrClosed, not ErrIOTimeout, shows that the close ended the read and that the earlier deadline
  // was really cleared.
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed));
}

}  // namespace
}  // namespace trelm::socks5
