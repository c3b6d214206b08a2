/*
 * Checks the address and list helpers, the choice of resolver, the DoH JSON decoder, and both
 * resolvers against peers on the loopback interface. Plain DNS lookups run against a small UDP
 * server whose map of question types decides what is answered and what is dropped. DoH lookups run
 * against an HTTP peer that returns a fixed body for a path and records the requests, so a test
 * can check both the result and what was sent. The last test passes a binary DNS query through the
 * forwarder to that HTTP peer and parses the reply it builds.
 */
#include "supervisor/dns/resolvers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "dns/message.h"
#include "supervisor/dns/dns_helpers.h"
#include "supervisor/dns/http_test_peer.h"
#include "supervisor/dns/upstream_forwarder.h"

namespace trelm::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(NormalizeDNSServerAddr, AddsPort53OnlyWhenThereIsNone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"223.5.5.5", "223.5.5.5:53"},
      {"223.5.5.5:5353", "223.5.5.5:5353"},
      {"223.5.5.5:", "223.5.5.5:53"},
      {"  10.0.0.1  ", "10.0.0.1:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]", "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"dns.example", "dns.example:53"},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeDNSServerAddr(c.in), c.want) << c.in;
}

// Blank lines and surrounding spaces are kept; only the line ending goes. A line of 1048577
// characters, one over 1 MiB, ends the reading: a.cn before it is returned, but neither the long
// line nor b.cn after it.
TEST(ReadLines, KeepsEveryLineAndDropsCarriageReturns) {
  base::TempDir dir;
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  } cases[] = {
      {"unix", "a.cn\n\nb.cn\n", {"a.cn", "", "b.cn"}},
      {"windows", "a.cn\r\nb.cn\r\n", {"a.cn", "b.cn"}},
      {"no final newline", " a.cn \nb.cn", {" a.cn ", "b.cn"}},
      {"empty", "", {}},
      {"long line ends reading", "a.cn\n" + std::string((1 << 20) + 1, 'x') + "\nb.cn\n", {"a.cn"}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before readLines opens it.
    std::ofstream(path, std::ios::binary) << c.content;
    EXPECT_EQ(readLines(path), c.want) << c.name;
  }
}

TEST(ReadLines, NoPathOrUnreadableFileGivesNoLines) {
  // The capture has to start before the calls. The single expected message also shows that an
  // empty path is silent, while a path that cannot be opened is logged.
  base::LogCapture log;
  EXPECT_TRUE(readLines("").empty());
  EXPECT_TRUE(readLines("/nonexistent/list.txt").empty());
  EXPECT_THAT(log.Messages(),
              ElementsAre("could not read the list /nonexistent/list.txt (ignored): open "
                          "/nonexistent/list.txt: no such file or directory"));
}

TEST(NewResolver, ChoosesDoHByPrefixInAnyCase) {
  struct Case {
    std::string server;
    bool doh;
    std::string target;
  } cases[] = {
      {"https://dns.alidns.com/dns-query", true, "https://dns.alidns.com/dns-query"},
      {"HTTPS://Dns.Example/Query", true, "HTTPS://Dns.Example/Query"},
      {"223.5.5.5", false, "223.5.5.5:53"},
      {"223.5.5.5:5353", false, "223.5.5.5:5353"},
      {"2001:db8::1", false, "[2001:db8::1]:53"},
  };
  for (const Case& c : cases) {
    // A null dialer is enough because no lookup is made; only the concrete type and the target it
    // stored are inspected.
    auto resolver = newResolver(c.server, nullptr);
    if (c.doh) {
      auto* doh = dynamic_cast<const dohResolver*>(resolver.get());
      ASSERT_NE(doh, nullptr) << c.server;
      EXPECT_EQ(doh->url(), c.target);
    } else {
      auto* plain = dynamic_cast<const dnsResolver*>(resolver.get());
      ASSERT_NE(plain, nullptr) << c.server;
      EXPECT_EQ(plain->server(), c.target);
    }
  }
}

TEST(ParseDoHAnswer, ReadsStatusAndAddressRecords) {
  struct Case {
    std::string name, body;
    int status;
    std::vector<std::string> addrs;
  } cases[] = {
      {"answers", R"({"Status":0,"Answer":[{"type":1,"data":"1.2.3.4"},{"type":1,"data":"5.6.7.8"}]})",
       0, {"1.2.3.4", "5.6.7.8"}},
      {"cname chain",
       R"({"Status":0,"Answer":[{"type":5,"data":"a.example."},{"type":5,"data":"b.example."},
           {"type":1,"data":"9.9.9.9"}]})",
       0, {"9.9.9.9"}},
      {"aaaa and mapped", R"({"Answer":[{"type":28,"data":"2001:db8::1"},{"type":28,"data":"::ffff:1.2.3.4"}]})",
       0, {"2001:db8::1", "1.2.3.4"}},
      {"unparsable data skipped", R"({"Answer":[{"type":1,"data":"nope"},{"type":1,"data":"1.1.1.1"}]})",
       0, {"1.1.1.1"}},
      {"nxdomain", R"({"Status":3,"Question":[{"name":"x.","type":1}]})", 3, {}},
      {"only cname", R"({"Status":0,"Answer":[{"type":5,"data":"a.example."}]})", 0, {}},
      {"null answer and unknown keys", R"({"Status":0,"TC":false,"Answer":null})", 0, {}},
  };
  for (const Case& c : cases) {
    auto answer = parseDoHAnswer(c.body);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer->status, c.status) << c.name;
    std::vector<std::string> got;
    for (const base::IPAddr& addr : answer->Addresses()) got.push_back(addr.String());
    EXPECT_EQ(got, c.addrs) << c.name;
  }
}

// Wrong types are errors, not defaults: a quoted Status, an object for Answer or a textual record
// type each fail the whole body, as does text after the closing brace. A null Answer, by contrast,
// is accepted as empty in the test above.
TEST(ParseDoHAnswer, RefusesWhatIsNotTheJSONAnswer) {
  for (std::string body : {"", "not json", R"({"Status":"0"})", R"({"Answer":{}})",
                           R"({"Answer":[{"type":"A","data":"1.2.3.4"}]})", R"({"Status":0} x)",
                           "[]"}) {
    auto answer = parseDoHAnswer(body);
    ASSERT_FALSE(answer.has_value()) << body;
    EXPECT_THAT(answer.error().message(), ::testing::StartsWith("the DoH response was not valid JSON: "))
        << body;
  }
}

// A plain DNS server on a loopback UDP port: answers each question type it has records
// (or an error code) for, and ignores every other question, as a resolver that drops
// AAAA queries does.
class LoopbackDNSPeer {
 public:
  // A default Reply is a successful answer with no records. That differs from having no entry in
  // the map, which leaves the question unanswered.
  struct Reply {
    std::uint8_t rcode = dns::kRcodeSuccess;
    std::vector<std::string> addresses;
  };

  explicit LoopbackDNSPeer(std::map<std::uint16_t, Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. Tests can then run side by side without agreeing on a port.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot open the DNS peer's socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve reads the descriptor and the map from its own thread as soon as
    // it runs.
    serving_ = base::Thread([this](base::StopToken stop) { Serve(stop); });
  }
  ~LoopbackDNSPeer() {
    // Serve polls fd_, so its thread has to be finished before the descriptor is closed and its
    // number can be reused.
    serving_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(const base::StopToken& stop) {
    std::array<std::uint8_t, 1500> buffer;
    while (!stop.StopRequested()) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 20 ms limit lets an idle loop come back to the stop check; an unlimited wait would
      // hold up the destructor until a packet came.
      if (::poll(&ready, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) continue;
      auto query = dns::Parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
      // The reply is chosen by the first question's type, so a query with none or several is
      // ignored.
      if (!query || query->questions.size() != 1) continue;
      auto reply = replies_.find(query->questions[0].type);
      // Silence here plays the server that drops a question type: with only an A entry in the map,
      // the AAAA query gets no packet at all.
      if (reply == replies_.end()) continue;
      // Copying the header carries the query's ID over, which a client needs to match the answer
      // to its question.
      dns::Message answer{.header = query->header, .questions = query->questions};
      answer.header.response = true;
      answer.header.rcode = reply->second.rcode;
      for (const std::string& text : reply->second.addresses) {
        // The parsed address is used directly, so the texts in a Reply must be valid address
        // literals.
        answer.answers.push_back(dns::AddressRecord(query->questions[0].name, 60, *base::ParseAddr(text)));
      }
      auto wire = dns::Build(answer);
      if (wire) {
        (void)::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  std::map<std::uint16_t, Reply> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  base::Thread serving_;
};

// Answers are expected with A addresses before AAAA ones. In the last case the A question gets a
// name error and AAAA nothing, so the lookup must fail, and still within the second allowed.
TEST(DNSResolver, UsesWhatAnsweredWhenTheOtherQuestionIsDropped) {
  using Reply = LoopbackDNSPeer::Reply;
  struct Case {
    const char* name;
    std::map<std::uint16_t, Reply> replies;
    std::vector<std::string> addresses;  // empty: the lookup fails
    const char* error;
  } cases[] = {
      {"AAAA dropped", {{dns::kTypeA, Reply{.addresses = {"10.1.2.3", "10.1.2.4"}}}}, {"10.1.2.3", "10.1.2.4"}, ""},
      {"A dropped", {{dns::kTypeAAAA, Reply{.addresses = {"2001:db8::7"}}}}, {"2001:db8::7"}, ""},
      {"both answered",
       {{dns::kTypeA, Reply{.addresses = {"10.1.2.3"}}}, {dns::kTypeAAAA, Reply{.addresses = {"2001:db8::7"}}}},
       {"10.1.2.3", "2001:db8::7"},
       ""},
      {"no such name, AAAA dropped", {{dns::kTypeA, Reply{.rcode = dns::kRcodeNameError}}}, {}, "no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackDNSPeer peer(c.replies);
    dnsResolver resolver(peer.Address(), testing::UnboundDialer());
    const auto start = std::chrono::steady_clock::now();
    // The background context sets no deadline, so a quick finish has to come from the resolver
    // itself.
    auto all = resolver.ResolveAll(base::Context::Background(), "svc.example");
    // The exchange's own deadline is 5 s; what answered is used long before it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (c.addresses.empty()) {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error().message(), "lookup svc.example on " + peer.Address() + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(all.has_value()) << all.error().message();
    std::vector<std::string> texts;
    for (const base::IPAddr& addr : *all) texts.push_back(addr.String());
    EXPECT_EQ(texts, c.addresses);
  }
}

TEST(DNSResolver, AnAnswerWithoutAddressesStillWaitsForTheOtherQuestion) {
  // The A question gets a success without records, and the AAAA question has no entry, so it is
  // dropped.
  LoopbackDNSPeer peer({{dns::kTypeA, LoopbackDNSPeer::Reply{}}});
  dnsResolver resolver(peer.Address(), testing::UnboundDialer());
  // The 400 ms deadline ends the wait for the AAAA answer, which keeps the test from lasting the
  // exchange's full time-out.
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(400));
  auto all = resolver.ResolveAll(ctx.ctx, "v6only.example");
  ctx.cancel();
  // Not an empty list: the AAAA question may have had the only addresses.
  ASSERT_FALSE(all.has_value());
  EXPECT_THAT(all.error().message(), ::testing::StartsWith("lookup v6only.example on " + peer.Address() + ": "));
}

// GoogleTest builds a new fixture for each test, so the peer's replies and recorded requests start
// afresh. The path in Resolver has to match the one the tests pass to Set.
class DoHResolverTest : public ::testing::Test {
 protected:
  dohResolver Resolver() const {
    return dohResolver(peer_.URL("/dns-query"), newDoHClient(testing::UnboundDialer()));
  }
  testing::FixedReplies peer_;
};

TEST_F(DoHResolverTest, AsksForTheNameAsJSONAndReturnsAddresses) {
  peer_.Set("/dns-query", 200,
            R"({"Status":0,"Answer":[{"type":5,"data":"c.example."},{"type":1,"data":"10.1.2.3"},
                {"type":1,"data":"10.1.2.4"}]})");
  auto all = Resolver().ResolveAll(base::Context::Background(), "a b.example");
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // The peer sends three entries, but the type 5 one is not an address and leaves two.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].String(), "10.1.2.4");
  auto one = Resolver().Resolve(base::Context::Background(), "a b.example");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->String(), "10.1.2.3");
  auto requests = peer_.Requests();
  ASSERT_FALSE(requests.empty());
  // The first recorded request is the one from ResolveAll. The space in the name must be escaped
  // for the query string, here as a plus sign.
  EXPECT_EQ(requests[0].raw_query, "name=a+b.example&type=A");
  EXPECT_EQ(requests[0].headers.Get("Accept"), "application/dns-json");
}

// HTTP and DNS failures are told apart: 503 fails on the HTTP status whatever the body holds,
// while Status 3 arrives inside a 200 answer.
TEST_F(DoHResolverTest, FailuresNameTheirCause) {
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  } cases[] = {
      {"http status", 503, "busy", "DoH returned 503"},
      {"nxdomain", 200, R"({"Status":3})", "DoH resolution failed, Status=3"},
      {"cname only", 200, R"({"Status":0,"Answer":[{"type":5,"data":"x."}]})",
       "the DoH answer had no A/AAAA records"},
      {"garbage", 200, "<html>", "the DoH response was not valid JSON: "},
  };
  for (const Case& c : cases) {
    peer_.Set("/dns-query", c.status, c.body);
    auto got = Resolver().Resolve(base::Context::Background(), "x.example");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

TEST(DoHResolver, TransportFailureIsADoHRequestError) {
  dohResolver resolver("http://127.0.0.1:1/dns-query", newDoHClient(testing::UnboundDialer()));
  auto got = resolver.Resolve(base::Context::Background(), "x.example");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              ::testing::StartsWith("DoH request: Get \"http://127.0.0.1:1/dns-query?name=x.example&type=A\": dial tcp"));
}

// Unlike Resolve, the forwarder must not turn Status 3 into an error: the client is owed a DNS
// reply, so it becomes a name-error response code.
TEST_F(DoHResolverTest, ForwarderRebuildsTheAnswerAsADNSReply) {
  UpstreamForwarder forwarder(nullptr, newDoHClient(testing::UnboundDialer()));
  auto query = dns::Build(dns::Message{.header = {.id = 0x4242, .recursion_desired = true},
                                       .questions = {{.name = "Router.Lan.", .type = dns::kTypeA}}});
  ASSERT_TRUE(query.has_value());
  struct Case {
    std::string name, body;
    std::uint8_t rcode;
    std::vector<std::string> addrs;
  } cases[] = {
      {"addresses", R"({"Status":0,"Answer":[{"type":5,"data":"x."},{"type":1,"data":"192.168.7.1"}]})",
       dns::kRcodeSuccess, {"192.168.7.1"}},
      {"nxdomain", R"({"Status":3})", dns::kRcodeNameError, {}},
  };
  for (const Case& c : cases) {
    peer_.Set("/dns-query", 200, c.body);
    auto answer = forwarder.Forward(base::Context::Background(), peer_.URL("/dns-query"), *query);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    auto message = dns::Parse(*answer);
    ASSERT_TRUE(message.has_value()) << c.name;
    // The JSON answer carries no query ID, so it has to be taken from the original query.
    EXPECT_EQ(message->header.id, 0x4242);
    EXPECT_TRUE(message->header.response);
    EXPECT_EQ(message->header.rcode, c.rcode) << c.name;
    ASSERT_EQ(message->questions.size(), 1u);
    // The question keeps its letter case and final dot, although the HTTP request at the end of
    // the test carries the name without the dot.
    EXPECT_EQ(message->questions[0].name, "Router.Lan.");
    std::vector<std::string> got;
    for (const dns::Record& record : message->answers) got.push_back(dns::RecordAddress(record)->String());
    EXPECT_EQ(got, c.addrs) << c.name;
  }
  EXPECT_EQ(peer_.Requests().back().raw_query, "name=Router.Lan&type=A");
}

}  // namespace
}  // namespace trelm::supervisor
