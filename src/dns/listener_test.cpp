#include "dns/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/host_port.h"
#include "base/process.h"

namespace trelm::dns {
namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so tests can use listener_ and port_
    // unchecked. Port 0 lets the kernel choose, so runs do not clash.
    auto listener = ListenUDP("127.0.0.1:0", server_);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    port_ = base::SplitHostPort(listener_->LocalAddr()).value().port;
  }

  std::string Dig(std::vector<std::string> args) {
    // One try and three seconds: a lost answer fails the test instead of being asked for again.
    // The 20 second deadline below is a backstop for a dig that hangs.
    std::vector<std::string> all = {"@127.0.0.1", "-p", port_, "+tries=1", "+time=3"};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    auto result = base::RunProcess(ctx, base::ProcessSpec{.path = "dig", .args = all}.Combined());
    cancel();
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->output : "";
  }

  std::shared_ptr<Server> server_ = NewServer(fakeip::New("198.18.0.0/15").value(), 1);
  std::unique_ptr<PacketListener> listener_;
  std::string port_;
};

TEST_F(ListenerTest, DigGetsFakeAndEmptyAnswers) {
  EXPECT_EQ(Dig({"+short", "www.example.com", "A"}), "198.18.0.1\n");
  // Case and a final dot make no difference: the name keeps its address. The .2 for other.example
  // below shows that neither this query nor the AAAA one used up another.
  EXPECT_EQ(Dig({"+short", "WWW.EXAMPLE.COM.", "A"}), "198.18.0.1\n");
  std::string aaaa = Dig({"www.example.com", "AAAA"});
  // NOERROR with no answers says the name exists without an IPv6 address; NXDOMAIN would deny the
  // name itself.
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0,"), std::string::npos) << aaaa;
  std::string a = Dig({"+noall", "+answer", "other.example", "A"});
  // In dig's answer line the 1 is the TTL, between the name and the class.
  EXPECT_NE(a.find("\t1\tIN\tA\t198.18.0.2"), std::string::npos) << a;
}

TEST_F(ListenerTest, NonDNSDatagramGetsNoReplyAndServingGoesOn) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET,
                   .sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_))),
                   .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Five bytes are too few for the 12-byte DNS header.
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  // A real query on the same socket afterwards: its answer must be the first datagram back.
  Bytes query = Build(Message{.header = {.id = 77},
                              .questions = {{.name = "after.example.", .type = kTypeA}}})
                    .value();
  ASSERT_EQ(::send(fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
  pollfd readable{.fd = fd, .events = POLLIN};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  std::uint8_t buffer[1500];
  ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  auto reply = Parse(std::span<const std::uint8_t>(buffer, n));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->header.id, 77);
  EXPECT_EQ(Dig({"+short", "still.example", "A"}), "198.18.0.2\n");
}

// Bursts from several clients at once, a datagram that is no query among them: every query
// gets its own answer, sent to its own sender, byte for byte what the server makes of it.
TEST_F(ListenerTest, BurstsFromSeveralClientsAreEachAnsweredToTheirSender) {
  constexpr int kClients = 3;
  constexpr int kQueries = 30;
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_))),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  const auto query_of = [](int client, int i) {
    // Even i asks for A, odd for AAAA, which mixes fake and empty answers. Ids run 0 to 29, 1000
    // to 1029 and 2000 to 2029, so an answer sent to the wrong client is missing from the map of
    // the right one.
    const auto type = i % 2 == 0 ? kTypeA : kTypeAAAA;
    return Build(Message{.header = {.id = static_cast<std::uint16_t>(client * 1000 + i), .recursion_desired = true},
                         .questions = {{.name = fmt::format("q{}.c{}.example.", i, client), .type = type}}})
        .value();
  };
  std::vector<int> clients;
  base::Defer close([&] {
    for (int fd : clients) ::close(fd);
  });
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  }
  // Clients take turns, so a batch taken by the listener can hold several senders; each client's
  // stray datagram goes out just before its query 15.
  for (int i = 0; i < kQueries; ++i) {
    for (int c = 0; c < kClients; ++c) {
      if (i == kQueries / 2) {
        ASSERT_EQ(::send(clients[c], "hello", 5, 0), 5);
      }
      const Bytes query = query_of(c, i);
      ASSERT_EQ(::send(clients[c], query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    }
  }
  for (int c = 0; c < kClients; ++c) {
    std::map<std::uint16_t, Bytes> answers;
    // Ends after 30 different ids; a missing answer runs into the 5 second poll limit instead of
    // blocking.
    while (answers.size() < kQueries) {
      pollfd readable{.fd = clients[c], .events = POLLIN};
      ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "client " << c << " got " << answers.size() << " answers";
      std::uint8_t buffer[1500];
      const ssize_t n = ::recv(clients[c], buffer, sizeof(buffer), 0);
      ASSERT_GE(n, 2);
      // The id comes first, high byte first: 0x03 0xED is 3 * 256 + 237 = 1005, client 1's query
      // 5.
      const auto id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
      ASSERT_TRUE(answers.emplace(id, Bytes(buffer, buffer + n)).second) << "a second answer to " << id;
    }
    for (int i = 0; i < kQueries; ++i) {
      SCOPED_TRACE(fmt::format("client {} query {}", c, i));
      const auto found = answers.find(static_cast<std::uint16_t>(c * 1000 + i));
      ASSERT_NE(found, answers.end());
      // The same server is asked again directly; the comparison holds because a name keeps its
      // fake address.
      EXPECT_EQ(found->second, server_->Respond(query_of(c, i)).value());
    }
  }
}

TEST_F(ListenerTest, AddressInUseIsReported) {
  std::string address = "127.0.0.1:" + port_;
  // The fixture's listener still holds the port, so bind fails.
  auto second = ListenUDP(address, server_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("监听 DNS " + address + ": "))
      << second.error().message();
  // No port, so parsing fails before a socket is made; the prefix is the same.
  auto bad = ListenUDP("localhost", server_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("监听 DNS localhost: ")) << bad.error().message();
}

// Answers as the Core's server does, except that names under held.example wait on another
// server that answers only once released.
class GatedResponder final : public Responder {
 public:
  explicit GatedResponder(std::shared_ptr<Server> server) : server_(std::move(server)) {}

  // held_ counts the calls that got here and does not fall again. wait gives up mu_, so several
  // threads can be held together; once released they go through the server one at a time, as mu_
  // is taken again.
  base::Result<Bytes> Respond(std::span<const std::uint8_t> query) override {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return server_->Respond(query);
  }
  // Runs on the receiving thread and does not take mu_, so held calls cannot delay it. Decoded
  // names end in a dot, hence the one in the suffix.
  std::optional<base::Result<Bytes>> RespondAtOnce(std::span<const std::uint8_t> query) override {
    auto parsed = Parse(query);
    if (parsed && !parsed->questions.empty() && parsed->questions[0].name.ends_with("held.example.")) {
      return std::nullopt;
    }
    return server_->RespondAtOnce(query);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= n; });
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::shared_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

class GatedListenerTest : public ListenerTest {
 protected:
  // Does not call the base SetUp, which would bind another listener; gated_ can wrap server_
  // because base members are built first.
  void SetUp() override {
    auto listener = ListenUDP("127.0.0.1:0", gated_);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    port_ = base::SplitHostPort(listener_->LocalAddr()).value().port;
  }

  std::shared_ptr<GatedResponder> gated_ = std::make_shared<GatedResponder>(server_);
};

// Every answer thread waits on a forwarded query, and more wait in the queue: fake and empty
// answers still come at once, from the receiving thread, which never hands them over.
TEST_F(GatedListenerTest, FakeAnswersNeedNoAnswerThreadWhileAllWaitOnForwardedOnes) {
  // Covers an early return from an ASSERT, which would leave the pool's threads waiting in
  // Respond.
  base::Defer release([&] { gated_->Release(); });
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  base::Defer close([&] { ::close(client); });
  sockaddr_in to{.sin_family = AF_INET,
                 .sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_))),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  constexpr int kForwarded = 20;  // more than the answer threads
  for (int i = 0; i < kForwarded; ++i) {
    const Bytes query = Build(Message{.header = {.id = static_cast<std::uint16_t>(i)},
                                      .questions = {{.name = "held.example.", .type = kTypeA}}})
                            .value();
    ::sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // 8 is kAnswerThreads in the listener and has to follow it; the other 12 of the 20 queries wait
  // in the queue.
  ASSERT_TRUE(gated_->WaitHeld(8));
  EXPECT_EQ(Dig({"+short", "www.example.com", "A"}), "198.18.0.1\n");
  EXPECT_EQ(Dig({"+short", "www.example.com", "A"}), "198.18.0.1\n") << "a cached name";
  const std::string aaaa = Dig({"www.example.com", "AAAA"});
  EXPECT_NE(aaaa.find("ANSWER: 0,"), std::string::npos) << aaaa;
  EXPECT_LE(gated_->Held(), kForwarded) << "an answer at once was handed to an answer thread";
  release.Dismiss();
  gated_->Release();
  // The forwarded ones are answered once their server is.
  pollfd readable{.fd = client, .events = POLLIN};
  EXPECT_EQ(::poll(&readable, 1, 5000), 1);
}

}  // namespace
}  // namespace trelm::dns

namespace trelm::dns {
namespace {

// Holds every query until released, then echoes it.
class HeldResponder final : public Responder {
 public:
  // RespondAtOnce is left to the base class; the flood test relies on its queries reaching Respond
  // through the pool.
  base::Result<Bytes> Respond(std::span<const std::uint8_t> query) override {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return Bytes(query.begin(), query.end());
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// Linux lists one entry per thread in /proc/self/task; the dot test leaves . and .. out of the
// count.
int Threads() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(ListenerFloodTest, SlowAnswersUnderAFloodKeepTheThreadCountFixed) {
  auto responder = std::make_shared<HeldResponder>();
  auto listener = ListenUDP("127.0.0.1:0", responder);
  ASSERT_TRUE(listener) << listener.error().message();
  // Counted after ListenUDP, so the receiving thread is already in the base figure.
  const int before = Threads();
  const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(
      std::stoi(base::SplitHostPort((*listener)->LocalAddr()).value().port)));
  // More than the 8 + 256 = 264 the listener holds, so the queue has to overflow if the datagrams
  // all arrive.
  constexpr int kDatagrams = 400;
  for (int i = 0; i < kDatagrams; ++i) {
    const std::string query = "query " + std::to_string(i);
    ::sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The held answers end only on release: release them whatever the assertions say.
  base::Defer release([&] { responder->Release(); });
  ASSERT_TRUE(responder->WaitHeld(4));
  // Nothing signals that every datagram was taken off the socket: watch for a second.
  int most = 0;
  for (int i = 0; i < 100; ++i) {
    most = std::max(most, Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Eight answer threads fit within the 16 with room to spare, while a thread per datagram would
  // add hundreds.
  EXPECT_LE(most, before + 16) << "threads grew with the datagrams";
  release.Dismiss();
  responder->Release();
  // Answers come back for the queries the queue took.
  pollfd readable{client, POLLIN, 0};
  EXPECT_EQ(::poll(&readable, 1, 5000), 1);
  ::close(client);
  (*listener)->Close();
}

}  // namespace
}  // namespace trelm::dns
