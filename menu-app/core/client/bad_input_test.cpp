// A Guardian stand-in that answers badly, at sizes far past the client's limits: each answer
// ends in its error within the request's deadline, and the client's memory stays bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/client/client.h"
#include "core/client/testing/guardian_standin.h"

namespace trelm::menu {
namespace {

using testing::GuardianStandin;
using Kind = GuardianClientErrorKind;

constexpr double kTimeout = 2.0;
// The request may take its whole time-out; the failure must follow it closely.
constexpr double kSlack = 0.25;

// ru_maxrss is the process's high-water mark, in KiB on Linux. It does not fall when memory is
// freed, so the difference between two readings is how far the peak rose in between.
long PeakRssKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Ends the status line and each header with CRLF, then adds the blank line that closes the head,
// so a caller can append the body directly. With one header "Content-Length: 2" the result ends in
// "Content-Length: 2\r\n\r\n".
std::string Head(std::string_view status_line, std::vector<std::string> headers) {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  return out + "\r\n";
}

const std::string kJson = "Content-Type: application/json";
constexpr std::size_t kHundredMegabytes = 100u << 20;

struct BadAnswer {
  std::string name;
  GuardianStandin::Behaviour behaviour;
  GuardianClientError want;
};

// The behaviour is called after this function has returned, so the closure owns its head. The
// total is passed on separately from the head's Content-Length, which lets a row send more than it
// declares.
GuardianStandin::Behaviour Stream(std::string head, std::size_t total, char fill = 'x') {
  return [head = std::move(head), total, fill](int connection, const std::string&, int) {
    testing::SendStream(connection, head, total, fill);
  };
}

// The brackets balance, so the text is well-formed JSON and its depth is the unusual part: depth 2
// gives "failing_rules":[[]].
std::string NestedStatus(std::size_t depth) {
  return R"({"desired":"on","phase":"idle","protection_state":"off","core":{"failing_rules":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

// The size rows sit close to the limits on purpose. A 40,000-byte X-Pad takes the head past 32 KiB
// (32,768 bytes). For the body, 1,048,577 is tried once as the declared length and once as the
// bytes sent under a declared 1,048,576, so both the header and the surplus byte are covered.
std::vector<BadAnswer> BadAnswers() {
  const auto reply = [](std::string bytes) { return GuardianStandin::Reply(std::move(bytes)); };
  // At this depth the brackets take 200,000 bytes, well under the 1 MiB body limit, so the answer
  // is not refused for its size and the nesting itself is put to the test.
  const std::string nested = NestedStatus(100'000);
  return {
      {"two Content-Types", reply(Head("HTTP/1.1 200 OK", {kJson, kJson, "Content-Length: 2"}) + "{}"),
       GuardianClientError::invalidResponse()},
      {"no Content-Length", reply(Head("HTTP/1.1 200 OK", {kJson}) + "{}"),
       GuardianClientError::invalidResponse()},
      {"two different Content-Lengths",
       reply(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "Content-Length: 20"}) + "{}"),
       GuardianClientError::invalidResponse()},
      {"chunked",
       reply(Head("HTTP/1.1 200 OK", {kJson, "Transfer-Encoding: chunked"}) + "2\r\n{}\r\n0\r\n\r\n"),
       GuardianClientError::invalidResponse()},
      {"status 99", reply(Head("HTTP/1.1 99 OK", {kJson, "Content-Length: 2"}) + "{}"),
       GuardianClientError::invalidResponse()},
      {"status 600", reply(Head("HTTP/1.1 600 OK", {kJson, "Content-Length: 2"}) + "{}"),
       GuardianClientError::invalidResponse()},
      {"a head over its limit",
       reply(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "X-Pad: " + std::string(40'000, 'p')}) + "{}"),
       GuardianClientError::responseTooLarge()},
      {"a declared body one byte over 1048576",
       Stream(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 1048577"}), 1'048'577),
       GuardianClientError::invalidResponse()},
      {"a body one byte longer than its 1048576",
       Stream(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 1048576"}), 1'048'577),
       GuardianClientError::invalidResponse()},
      {"a body cut short", reply(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 100"}) + "{\"desired\""),
       GuardianClientError::invalidResponse()},
      {"a plain-text page", reply(Head("HTTP/1.1 500 Oops", {"Content-Type: text/html", "Content-Length: 2"}) + "no"),
       GuardianClientError::contentType()},
      {"100 MB after a full-sized head",
       Stream(Head("HTTP/1.1 200 OK", {kJson, "Content-Length: 1048576"}), kHundredMegabytes),
       GuardianClientError::invalidResponse()},
      {"100 MB of head without a blank line", Stream("HTTP/1.1 200 OK\r\nX-Pad: ", kHundredMegabytes),
       GuardianClientError::responseTooLarge()},
      {"100 MB without a Content-Length", Stream(Head("HTTP/1.1 200 OK", {kJson}), kHundredMegabytes),
       GuardianClientError::invalidResponse()},
      {"100000 nested arrays in the status", reply(GuardianStandin::JsonReply(200, nested)),
       GuardianClientError::invalidResponse()},
      {"100000 nested arrays as the status",
       reply(GuardianStandin::JsonReply(200, std::string(100'000, '[') + std::string(100'000, ']'))),
       GuardianClientError::invalidResponse()},
      {"never answers", GuardianStandin::Silent(), GuardianClientError::timedOut()},
  };
}

// The rows run one after another in one process, with the peak read before the first and after the
// last, so the memory bound covers them together, including the table built in between.
TEST(GuardianBadInputTest, EveryBadAnswerEndsInItsErrorWithinTheDeadlineInBoundedMemory) {
  const long rss_before = PeakRssKilobytes();
  for (auto& answer : BadAnswers()) {
    GuardianStandin standin(std::move(answer.behaviour));
    ASSERT_TRUE(standin.listening());
    GuardianClient client = GuardianClient::atSocket(standin.path());
    client.overrideTimeout = kTimeout;
    // This is the clock the client uses by default, so the measured time and the client's deadline
    // run on the same scale.
    const double started = systemUptime();
    const auto status = client.status();
    const double took = systemUptime() - started;
    std::printf("%-40s %-18s in %.3f s\n", answer.name.c_str(),
                status ? "read" : DebugText(status.error()).c_str(), took);
    // An assertion rather than an expectation: the lines below call error(), which a successful
    // result does not have.
    ASSERT_FALSE(status.has_value()) << answer.name;
    EXPECT_EQ(status.error(), answer.want) << answer.name << ": " << DebugText(status.error());
    EXPECT_LT(took, kTimeout + kSlack) << answer.name;
    // An expected error of the socket kind must also not come early: with the 2 s time-out it has
    // to arrive from 1.99 s up to, but not including, 2.25 s.
    if (answer.want.kind == Kind::socket) {
      EXPECT_GE(took, kTimeout - 0.01) << answer.name;
    }
  }
  const long rss_after = PeakRssKilobytes();
  std::printf("peak RSS: %ld KiB before, %ld KiB after (%ld KiB more)\n", rss_before, rss_after,
              rss_after - rss_before);
  // The client holds at most one response (1 MiB and 32 KiB), the stand-in one 64 KiB chunk,
  // and the reader the tree of one bounded body.
  EXPECT_LT(rss_after - rss_before, 32 * 1024);
}

// The waits poll the socket for the time left in real time, so this one takes the status
// request's own 5 s.
TEST(GuardianBadInputTest, UnansweringGuardianFailsByTheStatusRequestsOwnDeadline) {
  GuardianStandin standin(GuardianStandin::Silent());
  // overrideTimeout stays unset here, so timeoutFor falls back to the endpoint's own time-out. The
  // accepted span is from 4.99 s to just under 5.25 s.
  const GuardianClient client = GuardianClient::atSocket(standin.path());
  const double started = systemUptime();
  const auto status = client.status();
  const double took = systemUptime() - started;
  std::printf("unanswering Guardian: %s after %.3f s\n",
              status ? "read" : DebugText(status.error()).c_str(), took);
  EXPECT_EQ(status, GuardianFailure(GuardianClientError::timedOut()));
  EXPECT_GE(took, 4.99);
  EXPECT_LT(took, 5 + kSlack);
}

}  // namespace
}  // namespace trelm::menu
