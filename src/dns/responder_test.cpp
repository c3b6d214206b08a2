/*
 * Drives a DNS Server with raw query bytes and checks the bytes it gives back. The fixture sets up
 * one server with a fake-address pool, static names, a split route and a fake-address filter, and
 * lets a FakeForwarder play the upstream servers and record who was asked. Respond gives the final
 * answer, while RespondAtOnce gives one only when nothing has to be forwarded, so the tests
 * compare the two. Addresses learned from static names and upstream answers are looked up in the
 * shared direct_ set. Timeouts run on a ManualClock that the tests move by hand.
 */
#include "dns/responder.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include "base/defer.h"
#include "base/log.h"

namespace trelm::dns {
namespace {

using base::ParseAddr;

// The id is fixed so that tests can compare whole headers. A name may lack its final dot:
// "mixed.example" comes back from the server as "mixed.example.".
Bytes Query(std::string name, std::uint16_t type, std::uint16_t klass = kClassIN,
            std::uint16_t id = 0x4242) {
  return Build(Message{.header = {.id = id, .opcode = 0, .recursion_desired = true},
                       .questions = {{.name = std::move(name), .type = type, .klass = klass}}})
      .value();
}

// An upstream's answer to `query` with the given A addresses and response code.
Bytes UpstreamAnswer(std::span<const std::uint8_t> query, std::vector<std::string> addrs,
                     std::uint8_t rcode = kRcodeSuccess) {
  // Starting from the parsed query carries its id and question over into the answer, so only the
  // response flag, the code and the records need setting.
  Message message = Parse(query).value();
  message.header.response = true;
  message.header.rcode = rcode;
  for (const std::string& addr : addrs) {
    // The records are A records whatever type was asked, so even an MX query gets an address here.
    // The TTL of 60 differs from the 1 in the server's own answers, which lets a byte comparison
    // notice a rewritten record.
    message.answers.push_back(AddressRecord(message.questions[0].name, 60, *ParseAddr(addr)));
  }
  return Build(message).value();
}

// Answers as each server's handler says and records what it was asked.
class FakeForwarder final : public Forwarder {
 public:
  using Handler = std::function<base::Result<Bytes>(const base::Context&, std::span<const std::uint8_t>)>;

  // Takes no lock, since mu_ guards only asked_: register handlers before a query can reach
  // Forward on another thread. A second call for the same server replaces its handler.
  void On(std::string server, Handler handler) { handlers_[std::move(server)] = std::move(handler); }

  base::Result<Bytes> Forward(const base::Context& ctx, std::string_view server,
                              std::span<const std::uint8_t> query) override {
    {
      // The lock ends before the handler runs. Held longer, a handler that blocks until its
      // context ends would stop other exchanges and Asked(). The server is recorded before the
      // lookup, so one without a handler counts as asked too.
      std::lock_guard lock(mu_);
      asked_.emplace_back(server);
    }
    auto handler = handlers_.find(std::string(server));
    if (handler == handlers_.end()) return base::Fail(base::Error("no such server"));
    return handler->second(ctx, query);
  }

  // Returns a copy made under the lock, so callers can index it while exchanges are still being
  // recorded.
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::map<std::string, Handler> handlers_;
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

constexpr const char* kCorpDNS = "127.0.0.1:5301";
constexpr const char* kCorpDNSBackup = "127.0.0.1:5302";
constexpr const char* kFilterDNS = "127.0.0.1:5399";

class ResponderTest : public ::testing::Test {
 protected:
  ResponderTest() : server_(fakeip::New("198.18.0.0/15").value(), 1, clock_) {
    forwarder_->On(kCorpDNS, [](const base::Context&, std::span<const std::uint8_t> query)
                                 -> base::Result<Bytes> {
      // The name picks the outcome: "nx" gives an answer with a name error, "broken" a failed
      // exchange with no bytes, and other names the address 10.1.2.3.
      std::string name = Parse(query)->questions[0].name;
      if (name == "nx.corp.internal.") return UpstreamAnswer(query, {}, kRcodeNameError);
      if (name == "broken.corp.internal.") return base::Fail(base::Error("read: refused"));
      return UpstreamAnswer(query, {"10.1.2.3"});
    });
    forwarder_->On(kFilterDNS, [](const base::Context&, std::span<const std::uint8_t> query) {
      return base::Result<Bytes>(UpstreamAnswer(query, {"203.0.113.7"}));
    });
    server_.SetStaticA({{" Static.Example. ", {*ParseAddr("192.0.2.10"),
                                               *ParseAddr("::ffff:192.0.2.11"),
                                               *ParseAddr("2001:db8::1"), base::IPAddr()}},
                        {"v6only.example", {*ParseAddr("2001:db8::2")}},
                        {"...", {*ParseAddr("192.0.2.99")}}},
                       direct_);
    auto corp = std::make_shared<const route::DomainSet>(route::NewDomainSet({"corp.internal"}));
    server_.SetSplit({{.Match = corp, .Servers = {kCorpDNS}}}, forwarder_, direct_);
    // A second forwarder and set must not replace those of the split routes.
    server_.SetFakeipFilter({"filtered.example"}, kFilterDNS, std::make_shared<FakeForwarder>(),
                            splitdns::NewSet());
  }

  // Declared before server_, which takes it in the constructor: members are built in this order
  // and destroyed in reverse, so the clock outlives the server that uses it.
  base::ManualClock clock_;
  std::shared_ptr<FakeForwarder> forwarder_ = std::make_shared<FakeForwarder>();
  std::shared_ptr<splitdns::Set> direct_ = splitdns::NewSet();
  Server server_;
};

// One query that the server answers without an upstream, with the addresses expected in order. An
// empty list means a successful reply with no records, not an error.
struct OwnAnswerCase {
  const char* what;
  std::string name;
  std::uint16_t type;
  std::uint16_t klass;
  std::vector<std::string> addrs;  // "fake" stands for an address of the pool
};

TEST_F(ResponderTest, AnswersItselfWithFakeStaticLocalOrNoRecords) {
  const OwnAnswerCase cases[] = {
      {"A: a fake address", "WWW.Example.COM.", kTypeA, kClassIN, {"fake"}},
      {"AAAA: no records", "www.example.com.", kTypeAAAA, kClassIN, {}},
      {"TXT: no records", "www.example.com.", 16, kClassIN, {}},
      {"A of class CH: no records", "www.example.com.", kTypeA, 3, {}},
      {"static A in list order, IPv6 left out", "STATIC.example.", kTypeA, kClassIN,
       {"192.0.2.10", "192.0.2.11"}},
      {"static name only with IPv6", "v6only.example.", kTypeA, kClassIN, {}},
      {"static name asked for AAAA", "static.example.", kTypeAAAA, kClassIN, {}},
      {"split name asked for AAAA", "host.corp.internal.", kTypeAAAA, kClassIN, {}},
      {"filtered name asked for AAAA", "filtered.example.", kTypeAAAA, kClassIN, {}},
      {"localhost", "localhost.", kTypeA, kClassIN, {"127.0.0.1"}},
      {"under localhost", "app.localhost.", kTypeA, kClassIN, {"127.0.0.1"}},
      {"begins with localhost.", "localhost.corp.internal.", kTypeA, kClassIN, {"127.0.0.1"}},
      {"localhost. asked for AAAA", "localhost.lan.", kTypeAAAA, kClassIN, {}},
  };
  for (const OwnAnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes query = Query(c.name, c.type, c.klass);
    auto answer = server_.Respond(query);
    ASSERT_TRUE(answer) << answer.error().message();
    // The same answer without waiting, so the listener can send it from its own thread.
    auto at_once = server_.RespondAtOnce(query);
    // There are two layers: the outer one tells whether the server could decide without
    // forwarding, the inner one whether that decision is an answer or an error.
    ASSERT_TRUE(at_once && *at_once);
    EXPECT_EQ(**at_once, *answer);
    auto reply = Parse(*answer);
    ASSERT_TRUE(reply) << reply.error().message();
    // The code is success even for replies without records. A name error would tell the client
    // that the name does not exist at all, and it might then give up on the A record too.
    EXPECT_EQ(reply->header, (Header{.id = 0x4242, .response = true, .recursion_desired = true,
                                     .recursion_available = true, .rcode = kRcodeSuccess}));
    EXPECT_EQ(reply->questions, Parse(query)->questions);
    ASSERT_EQ(reply->answers.size(), c.addrs.size());
    for (std::size_t i = 0; i < c.addrs.size(); ++i) {
      const Record& record = reply->answers[i];
      // The record repeats the name as the query spelled it, capitals included, although the
      // lookup ignores case.
      EXPECT_EQ(record.name, c.name);
      EXPECT_EQ(record.type, kTypeA);
      EXPECT_EQ(record.ttl, 1u);
      auto addr = RecordAddress(record);
      ASSERT_TRUE(addr);
      // A pool address is checked only for lying in the range, so the rows do not depend on the
      // order in which addresses are handed out.
      if (c.addrs[i] == "fake") {
        EXPECT_TRUE(base::ParsePrefix("198.18.0.0/15")->Contains(*addr)) << addr->String();
      } else {
        EXPECT_EQ(addr->String(), c.addrs[i]);
      }
    }
  }
  // Checked once after the loop, because the forwarder's record adds up over all rows: a single
  // forwarded query among them would show here.
  EXPECT_TRUE(forwarder_->Asked().empty());
}

TEST_F(ResponderTest, SameNameKeepsItsFakeAddressWhateverItsSpelling) {
  base::SetDebugLogging(true);
  base::LogCapture log;
  auto first = Parse(*server_.Respond(Query("Mixed.Example.", kTypeA)));
  auto second = Parse(*server_.Respond(Query("mixed.example", kTypeA)));
  auto other = Parse(*server_.Respond(Query("other.example", kTypeA)));
  // Reset before the first ASSERT, because a failed ASSERT returns from the test at once and would
  // skip the reset.
  base::SetDebugLogging(false);
  ASSERT_TRUE(first && second && other);
  auto addr = RecordAddress(first->answers.at(0));
  EXPECT_EQ(RecordAddress(second->answers.at(0)), addr);
  EXPECT_NE(RecordAddress(other->answers.at(0)), addr);
  // Both spellings share one address, but each reply keeps the spelling of its own query, with the
  // final dot added where it was left out.
  EXPECT_EQ(first->answers[0].name, "Mixed.Example.");
  EXPECT_EQ(second->answers[0].name, "mixed.example.");
  // The log shows the normalised name, in lower case and without the final dot, although the first
  // query spelled it "Mixed.Example.".
  EXPECT_EQ(log.Messages().at(0), "dns fake: mixed.example -> " + addr->String());
  // Fake answers are not real addresses: they stay out of the direct set.
  EXPECT_FALSE(direct_->Contains(*addr));
}

// The fixture's SetStaticA call has already filled the set, so no query is needed before the first
// checks.
TEST_F(ResponderTest, StaticAddressesEnterTheDirectSet) {
  EXPECT_TRUE(direct_->Contains(*ParseAddr("192.0.2.10")));
  EXPECT_TRUE(direct_->Contains(*ParseAddr("192.0.2.11")));
  // IPv6 addresses enter the set as well, even though A replies leave them out.
  EXPECT_TRUE(direct_->Contains(*ParseAddr("2001:db8::1")));
  // Names that normalise to nothing are skipped, with their addresses.
  EXPECT_FALSE(direct_->Contains(*ParseAddr("192.0.2.99")));

  // A new table replaces the old one as a whole. "static.example" is not in it, so the name falls
  // back to a fake address in the next query.
  server_.SetStaticA({{"new.example", {*ParseAddr("192.0.2.20")}}}, nullptr);
  auto gone = Parse(*server_.Respond(Query("static.example.", kTypeA)));
  EXPECT_TRUE(base::ParsePrefix("198.18.0.0/15")->Contains(*RecordAddress(gone->answers.at(0))));
  auto added = Parse(*server_.Respond(Query("new.example.", kTypeA)));
  EXPECT_EQ(RecordAddress(added->answers.at(0))->String(), "192.0.2.20");
}

// One forwarded query with the server that must be asked. The entered list serves twice: as the
// addresses of the expected upstream answer and as those that direct_ must then contain.
struct ForwardCase {
  const char* what;
  std::string name;
  std::uint16_t type;
  const char* server;
  std::uint8_t rcode;
  std::vector<std::string> entered;  // addresses the direct set gains
};

TEST_F(ResponderTest, ForwardsSplitAndFilteredNamesAndRelaysTheAnswerUnchanged) {
  // Both the route's own name "corp.internal." and names below it match, and so does a name below
  // the filter entry. The name error from upstream is a usable answer and is passed on, unlike a
  // failed exchange.
  const ForwardCase cases[] = {
      {"A under a split route", "Host.Corp.Internal.", kTypeA, kCorpDNS, kRcodeSuccess,
       {"10.1.2.3"}},
      {"MX under a split route", "corp.internal.", kTypeMX, kCorpDNS, kRcodeSuccess,
       {"10.1.2.3"}},
      {"NXDOMAIN from upstream", "nx.corp.internal.", kTypeA, kCorpDNS, kRcodeNameError, {}},
      {"name on the fake-address filter", "cdn.filtered.example.", kTypeA, kFilterDNS,
       kRcodeSuccess, {"203.0.113.7"}},
  };
  for (const ForwardCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The forwarder's record grows from row to row, so each row checks the increase and the last
    // entry, not the total.
    std::size_t asked_before = forwarder_->Asked().size();
    Bytes query = Query(c.name, c.type, kClassIN, 0x0707);
    EXPECT_FALSE(server_.RespondAtOnce(query)) << "a forwarded name is no answer at once";
    // RespondAtOnce must only decline. Had it already asked upstream, the Respond call below would
    // send the query a second time.
    ASSERT_EQ(forwarder_->Asked().size(), asked_before);
    auto answer = server_.Respond(query);
    ASSERT_TRUE(answer) << answer.error().message();
    // Compares whole messages. The upstream answer lacks the recursion_available flag that the
    // server's own replies set, and its records have a TTL of 60, so a reply rebuilt by the server
    // would not match.
    EXPECT_EQ(*answer, UpstreamAnswer(query, c.entered, c.rcode));
    ASSERT_EQ(forwarder_->Asked().size(), asked_before + 1);
    EXPECT_EQ(forwarder_->Asked().back(), c.server);
    // This holds for the filtered name too: its address lands in direct_, although the fixture
    // passed the filter call a different set.
    for (const std::string& addr : c.entered) EXPECT_TRUE(direct_->Contains(*ParseAddr(addr)));
  }
}

// A failed exchange still yields a reply, with the id and question of the query, so the client
// learns of the failure at once and need not wait for its own timeout.
TEST_F(ResponderTest, FailedForwardingGivesServerFailure) {
  Bytes query = Query("broken.corp.internal.", kTypeA, kClassIN, 0x0909);
  auto reply = Parse(*server_.Respond(query));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, (Header{.id = 0x0909, .response = true, .recursion_desired = true,
                                   .recursion_available = true, .rcode = kRcodeServerFailure}));
  EXPECT_EQ(reply->questions, Parse(query)->questions);
  EXPECT_TRUE(reply->answers.empty());
}

TEST_F(ResponderTest, FilterWithoutForwarderFallsBackToFakeAnswers) {
  Server server(fakeip::New("198.18.0.0/15").value(), 1);
  server.SetFakeipFilter({"filtered.example"}, kFilterDNS, nullptr, nullptr);
  // This call passes a working forwarder, yet the empty Asked() list below shows that it was not
  // taken over.
  server.SetFakeipFilter({}, "", forwarder_, nullptr);  // an empty list changes nothing
  auto reply = Parse(*server.Respond(Query("filtered.example.", kTypeA)));
  EXPECT_EQ(RecordAddress(reply->answers.at(0))->String(), "198.18.0.1");
  EXPECT_TRUE(forwarder_->Asked().empty());
}

// A split route with several servers: the first usable answer wins, errors and empty
// answers do not.
TEST_F(ResponderTest, SplitRouteTakesTheFirstUsableAnswer) {
  // The three servers stand for the three outcomes: "a:53" succeeds with zero bytes, "b:53" fails,
  // and "c:53" gives a real answer.
  auto forwarder = std::make_shared<FakeForwarder>();
  forwarder->On("a:53", [](const base::Context&, auto) { return base::Result<Bytes>(Bytes{}); });
  forwarder->On("b:53", [](const base::Context&, auto) -> base::Result<Bytes> {
    return base::Fail(base::Error("b down"));
  });
  forwarder->On("c:53", [](const base::Context&, std::span<const std::uint8_t> query) {
    return base::Result<Bytes>(UpstreamAnswer(query, {"10.9.9.9"}));
  });
  // Only the list with "c:53" succeeds. Zero bytes count as no answer, so "a:53" alone fails, and
  // a route without servers also ends in a server failure, not in a fake address.
  struct Case {
    std::vector<std::string> servers;
    std::uint8_t rcode;
  } cases[] = {
      {{"a:53", "b:53", "c:53"}, kRcodeSuccess},
      {{"a:53", "b:53"}, kRcodeServerFailure},
      {{"a:53"}, kRcodeServerFailure},
      {{}, kRcodeServerFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers.size());
    Server server(fakeip::New("198.18.0.0/15").value(), 1);
    auto match = std::make_shared<const route::DomainSet>(route::NewDomainSet({"lan"}));
    server.SetSplit({{.Match = match, .Servers = c.servers}}, forwarder, nullptr);
    auto reply = Parse(*server.Respond(Query("nas.lan.", kTypeA)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.rcode, c.rcode);
  }
}

TEST_F(ResponderTest, SplitRouteWhoseServersHangFailsAfterTwoSeconds) {
  auto forwarder = std::make_shared<FakeForwarder>();
  // Blocks until the server's context ends and then returns the context's error, so only the
  // server's own timeout can finish the exchange.
  auto hang = [](const base::Context& ctx, auto) -> base::Result<Bytes> {
    ctx.WaitDone();
    return base::Fail(*ctx.Err());
  };
  forwarder->On(kCorpDNS, hang);
  forwarder->On(kCorpDNSBackup, hang);
  auto corp = std::make_shared<const route::DomainSet>(route::NewDomainSet({"corp.internal"}));
  server_.SetSplit({{.Match = corp, .Servers = {kCorpDNS, kCorpDNSBackup}}}, forwarder, direct_);
  // Respond blocks until the timeout, so it runs on a thread of its own while this one moves the
  // clock.
  auto answer = std::async(std::launch::async,
                           [&] { return server_.Respond(Query("host.corp.internal.", kTypeA)); });
  // The timer must be set before the clock moves. Set after the first step, it would be due at
  // 1999 + 2000 = 3999 ms, and the later step to 2000 ms would not reach it.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(std::chrono::milliseconds(1999));
  // A short wait in real time: at 1999 ms the reply must still be outstanding, and the next
  // millisecond completes the two seconds. Both servers share this one limit, so a second server
  // does not double it.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reply = Parse(*answer.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.rcode, kRcodeServerFailure);
}

TEST_F(ResponderTest, ManyQueriesToHangingServersKeepTheThreadCountFixed) {
  auto forwarder = std::make_shared<FakeForwarder>();
  std::vector<std::string> servers;
  // Four hanging servers for each of the 20 callers make up to 80 exchanges, far more than the
  // pool has threads.
  for (int i = 0; i < 4; ++i) {
    servers.push_back("127.0.0.1:" + std::to_string(5310 + i));
    forwarder->On(servers.back(), [](const base::Context& ctx, auto) -> base::Result<Bytes> {
      ctx.WaitDone();
      return base::Fail(*ctx.Err());
    });
  }
  auto corp = std::make_shared<const route::DomainSet>(route::NewDomainSet({"corp.internal"}));
  server_.SetSplit({{.Match = corp, .Servers = servers}}, forwarder, direct_);
  // Linux lists each thread of the process as an entry of this directory. Entries that begin with
  // a dot are "." and "..", not threads.
  const auto threads = [] {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
  };
  // Taken before the callers start, so threads that the test process already had do not count
  // against the bound.
  const int before = threads();
  constexpr int kCallers = 20;
  std::vector<std::future<base::Result<Bytes>>> answers;
  for (int i = 0; i < kCallers; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return server_.Respond(Query("host.corp.internal.", kTypeA));
    }));
  }
  // The callers end only once the clock moves: move it whatever the assertions say.
  base::Defer release([&] { clock_.Advance(Server::kSplitTimeout); });
  // Each caller has one pending timer, so 20 of them show that all callers are waiting before the
  // threads are counted.
  ASSERT_TRUE(clock_.WaitForPending(kCallers));
  // Besides the callers only the pool's threads, which start with the first exchanges and
  // never pass their bound. Without the pool every exchange of every caller would be one more.
  EXPECT_LE(threads(), before + kCallers + static_cast<int>(Server::kForwardThreads) + 2);
  // From here the Advance below releases the callers, so the guard must not move the clock again
  // at the end of the test.
  release.Dismiss();
  // The clock stood still while the timers were set, so all of them fall due at the same moment
  // and one step ends every caller.
  clock_.Advance(Server::kSplitTimeout);
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = Parse(*answer.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.rcode, kRcodeServerFailure);
  }
}

TEST_F(ResponderTest, MalformedQueriesGetNoAnswer) {
  Bytes no_question = Query("x.example.", kTypeA);
  no_question[5] = 0;  // question count 0
  Bytes truncated = Query("x.example.", kTypeA);
  // A question ends with two bytes of type and two of class. Cutting three leaves the header whole
  // and the question unreadable.
  truncated.resize(truncated.size() - 3);
  // After the 12 header bytes, which announce one question, the name at offset 12 is a compression
  // pointer to offset 12, that is, to itself. A parser that simply followed it would not end.
  Bytes pointer_loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // Two stages fail differently. Five or zero bytes are too short for the 12-byte header and give
  // the first message; a whole header without a readable question gives the second.
  struct Case {
    const char* what;
    Bytes query;
    const char* message_start;
  } cases[] = {
      {"not DNS at all", {'h', 'e', 'l', 'l', 'o'}, "解析 DNS 查询: "},
      {"empty datagram", {}, "解析 DNS 查询: "},
      {"no question", no_question, "DNS 查询无 question: "},
      {"truncated question", truncated, "DNS 查询无 question: "},
      {"pointer loop in the question", pointer_loop, "DNS 查询无 question: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = server_.Respond(c.query);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with(c.message_start)) << answer.error().message();
    auto at_once = server_.RespondAtOnce(c.query);
    // Nothing is left to forward, so the outer layer holds a decision, and that decision is the
    // same error as from Respond.
    ASSERT_TRUE(at_once);
    ASSERT_FALSE(*at_once);
    EXPECT_EQ(at_once->error().message(), answer.error().message());
  }
}

// An address from an IPv6 pool does not fit an A record, so the A query fails as a whole. The AAAA
// query needs no pool address and is still answered.
TEST(ResponderIPv6RangeTest, IPv6FakeRangeGivesNoAnswerRatherThanABrokenOne) {
  Server server(fakeip::New("fd00::/112").value(), 1);
  EXPECT_FALSE(server.Respond(Query("www.example.com.", kTypeA)));
  EXPECT_TRUE(server.Respond(Query("www.example.com.", kTypeAAAA)));
}

}  // namespace
}  // namespace trelm::dns
