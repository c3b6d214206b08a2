/*
 * Feeds hand-built HTTP answers to the three functions of response_head.h and compares the outcome
 * with the exact result or kind of error. Two of the tests walk through tables of named cases, and
 * the name is printed when a case fails. The other two probe edges: the last byte a head may use,
 * and the point at which a body counts as complete.
 */
#include "core/client/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelm::menu {
namespace {

using Kind = GuardianClientErrorKind;

// Joins the parts with line ends and the closing blank line. It adds no headers of its own and
// never works out a length, so a case can declare a Content-Length that does not fit its body. An
// empty header list still gives a finished head: the status line and then the blank line.
std::string Response(std::string_view status_line, std::vector<std::string> headers,
                     std::string_view body = "") {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// The one header nearly all cases need; leaving it out or repeating it is how the content type
// rules are tested.
const std::string kJson = "Content-Type: application/json";

struct HeadCase {
  std::string name;
  std::string response;
  // Only the kind is compared, so a case does not pin down the other details of the error.
  std::optional<Kind> error;  // none: the head passes
};

TEST(GuardianHTTPHeadTest, EachHeadPassesOrEndsInItsError) {
  // Longer than the 32,768 bytes a head may have, so one header with this value is enough to pass
  // the limit although the head is otherwise well formed.
  const std::string long_value(40'000, 'a');
  // Many cases sit on both sides of a limit: status 99 and 100, 599 and 600, length 1048576 and
  // 1048577. Others fix the order of the checks. A chunked answer without a Content-Type must be
  // an invalid response, because the transfer coding is judged first. With both Content-Type and
  // Content-Length missing the answer must be a content type error, because the type is judged
  // before the length. Moving a check in parseGuardianHTTPHead breaks these cases even if the same
  // heads are still refused.
  const std::vector<HeadCase> cases{
      {"plain answer", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2"}, "{}"), {}},
      {"no reason phrase", Response("HTTP/1.1 200", {kJson, "Content-Length: 0"}), {}},
      {"HTTP/1.0", Response("HTTP/1.0 503 Busy", {kJson, "Content-Length: 0"}), {}},
      {"HTTP/2", Response("HTTP/2 200 OK", {kJson, "Content-Length: 0"}), Kind::invalidResponse},
      {"two-digit status", Response("HTTP/1.1 20 OK", {kJson, "Content-Length: 0"}),
       Kind::invalidResponse},
      {"status 99 with a leading zero", Response("HTTP/1.1 099 OK", {kJson, "Content-Length: 0"}),
       Kind::invalidResponse},
      {"status 600", Response("HTTP/1.1 600 OK", {kJson, "Content-Length: 0"}),
       Kind::invalidResponse},
      {"status 100", Response("HTTP/1.1 100 Continue", {kJson, "Content-Length: 0"}), {}},
      {"status 599", Response("HTTP/1.1 599 Odd", {kJson, "Content-Length: 0"}), {}},
      {"status with a letter", Response("HTTP/1.1 2O0 OK", {kJson, "Content-Length: 0"}),
       Kind::invalidResponse},
      {"two spaces before the status", Response("HTTP/1.1  200 OK", {kJson, "Content-Length: 0"}),
       Kind::invalidResponse},
      {"two Content-Types",
       Response("HTTP/1.1 200 OK", {kJson, kJson, "Content-Length: 2"}, "{}"),
       Kind::invalidResponse},
      {"no Content-Length", Response("HTTP/1.1 200 OK", {kJson}, "{}"), Kind::invalidResponse},
      {"two equal Content-Lengths",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "content-length: 2"}, "{}"), {}},
      {"two different Content-Lengths",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "Content-Length: 3"}, "{}"),
       Kind::invalidResponse},
      {"empty Content-Length", Response("HTTP/1.1 200 OK", {kJson, "Content-Length:"}),
       Kind::invalidResponse},
      {"Content-Length +5", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: +5"}),
       Kind::invalidResponse},
      {"Content-Length -1", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: -1"}),
       Kind::invalidResponse},
      {"Content-Length 0x10", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 0x10"}),
       Kind::invalidResponse},
      {"Content-Length of two numbers", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 1 2"}),
       Kind::invalidResponse},
      {"Content-Length with spaces around", Response("HTTP/1.1 200 OK", {kJson, "Content-Length:  2 \t"}, "{}"),
       {}},
      {"Content-Length with no-break spaces around",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length:\u00a02\u3000"}, "{}"), {}},
      {"Content-Length 1048576", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 1048576"}),
       {}},
      {"Content-Length 1048577", Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 1048577"}),
       Kind::invalidResponse},
      {"Content-Length beyond 64 bits",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 99999999999999999999999"}),
       Kind::invalidResponse},
      {"chunked with a length",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "Transfer-Encoding: chunked"}, "{}"),
       Kind::invalidResponse},
      {"chunked without a Content-Type",
       Response("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "Content-Length: 2"}, "{}"),
       Kind::invalidResponse},
      {"transfer coding in other letter case",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "transfer-encoding: identity"}, "{}"),
       Kind::invalidResponse},
      {"JSON in mixed case with a charset",
       Response("HTTP/1.1 200 OK", {"Content-Type: Application/JSON; charset=utf-8", "Content-Length: 2"}, "{}"),
       {}},
      {"plain text on a 404",
       Response("HTTP/1.1 404 Not Found", {"Content-Type: text/plain", "Content-Length: 9"}, "not found"),
       Kind::contentType},
      {"no Content-Type", Response("HTTP/1.1 200 OK", {"Content-Length: 2"}, "{}"), Kind::contentType},
      {"no Content-Type and no Content-Length", Response("HTTP/1.1 200 OK", {}), Kind::contentType},
      {"Content-Type of only parameters",
       Response("HTTP/1.1 200 OK", {"Content-Type: ;charset=utf-8", "Content-Length: 2"}, "{}"),
       Kind::contentType},
      {"a space before the colon",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length : 2"}, "{}"), Kind::invalidResponse},
      {"a header without a colon",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "Broken"}, "{}"),
       Kind::invalidResponse},
      {"a header with an empty name",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", ": x"}, "{}"), Kind::invalidResponse},
      {"a name with a byte outside the tokens",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 2", "X(y): z"}, "{}"),
       Kind::invalidResponse},
      {"other headers ignored",
       Response("HTTP/1.1 200 OK", {"Date: today", kJson, "X-Odd_~Name!: \x01", "Content-Length: 2"}, "{}"),
       {}},
      {"invalid UTF-8 in the head",
       Response("HTTP/1.1 200 OK", {kJson, "X-Bytes: \xff\xfe", "Content-Length: 2"}, "{}"),
       Kind::invalidResponse},
      {"no blank line yet", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", Kind::invalidResponse},
      {"32 KiB without a blank line", "HTTP/1.1 200 OK\r\nX: " + std::string(32'768, 'a'),
       Kind::responseTooLarge},
      {"a head over 32 KiB",
       Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 0", "X: " + long_value}),
       Kind::responseTooLarge},
      {"empty", "", Kind::invalidResponse},
      {"only the blank line", "\r\n\r\n", Kind::invalidResponse},
  };
  for (const auto& c : cases) {
    const auto head = parseGuardianHTTPHead(c.response);
    // Passing cases check only that there is a head, not its numbers; those are compared in the
    // test of the exact limit further down.
    if (!c.error) {
      EXPECT_TRUE(head.has_value()) << c.name << ": " << DebugText(head.error());
    } else {
      // Must be an ASSERT: the next line reads error(), which a head that passed does not have.
      ASSERT_FALSE(head.has_value()) << c.name;
      EXPECT_EQ(head.error().kind, *c.error) << c.name << ": " << DebugText(head.error());
    }
  }
}

// A head whose blank line ends at byte `end`.
std::string HeadEndingAt(std::size_t end) {
  // This start is 75 bytes long and the closing blank line takes 4, so `end` must be at least 79,
  // or the unsigned subtraction below wraps around. For 32,768 the padding is 32,689 bytes.
  const std::string start = "HTTP/1.1 200 OK\r\n" + kJson + "\r\nContent-Length: 0\r\nX-Pad: ";
  return start + std::string(end - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(GuardianHTTPHeadTest, HeadMayEndExactlyAtItsLimitAndNotOneByteLater) {
  const std::string at_limit = HeadEndingAt(kGuardianMaxHeadBytes);
  // Proves the helper's arithmetic first, so that a wrong padding is not mistaken for a fault of
  // the parser.
  ASSERT_EQ(at_limit.size(), 32'768u);
  const auto head = parseGuardianHTTPHead(at_limit);
  ASSERT_TRUE(head.has_value()) << DebugText(head.error());
  // The blank line is found at 32,764 and ends at 32,768, which is not over the limit. The body
  // would begin just past the last byte, so headerLength equals the whole size.
  EXPECT_EQ(*head, (GuardianHTTPHead{.statusCode = 200, .contentLength = 0, .headerLength = 32'768}));

  // One more byte of padding puts the end at 32,769. The blank line is there and the head is well
  // formed, so its size alone is the reason for the error.
  const auto over = parseGuardianHTTPHead(HeadEndingAt(kGuardianMaxHeadBytes + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, Kind::responseTooLarge);
}

TEST(GuardianHTTPHeadTest, CompleteLengthWaitsForTheWholeDeclaredBody) {
  // The head takes 70 bytes and the body 5, so the whole answer is 75 bytes.
  const std::string full = Response("HTTP/1.1 200 OK", {kJson, "Content-Length: 5"}, "hello");
  // The cuts are nothing at all, the middle of the status line, 69 bytes, where only the last "\n"
  // of the blank line is missing, and 74 bytes, where the head is complete but the body lacks one
  // byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, full.size() - 6, full.size() - 1}) {
    const auto length = completeGuardianResponseLength(std::string_view(full).substr(0, cut));
    // Needing more bytes is a success without a value, not an error, so the outer result and the
    // inner optional are checked separately.
    ASSERT_TRUE(length.has_value()) << cut;
    EXPECT_FALSE(length->has_value()) << cut;
  }
  // The 8 extra bytes must not count: the result is the declared end at 75, not the 83 bytes
  // received.
  const auto length = completeGuardianResponseLength(full + "trailing");
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(length->value_or(0), full.size());

  // Once the blank line is there, a head without a length is an error at once; waiting for more
  // bytes could not mend it.
  const auto refused = completeGuardianResponseLength(Response("HTTP/1.1 200 OK", {kJson}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::invalidResponse);
}

struct BodyCase {
  std::string name;
  std::string response;
  int expected_status;
  // Holds either the body or the full error, so the comparison below also covers the status and
  // the failure code, not just the kind.
  GuardianResult<std::string> want;
};

TEST(GuardianHTTPBodyTest, ExpectedStatusGivesTheBodyAndAnyOtherTheStatusWithItsCode) {
  // A refusal with more fields than the code, to show that they do not get in the way of reading
  // it.
  const std::string covered =
      R"({"code":"rules_covered_by_proxy","rule":"example.com","blocked_by":"*.com"})";
  // Used directly where the declared length is meant to differ from the body, as in length(3) for
  // the two bytes "{}".
  const auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n); };
  // Declares the true length, so that these cases turn on the status and on what the body says.
  const auto json = [&](std::string_view status_line, std::string_view body) {
    return Response(status_line, {kJson, length(body.size())}, body);
  };
  // A refusal keeps its status even when no code can be read from it: a body cut short, an empty
  // or numeric code, or an `error` that is not text all give the status with no code. The
  // text/html refusal is different: its head already fails, so the result is a content type error
  // and the 500 is lost.
  const std::vector<BodyCase> cases{
      {"good body", Response("HTTP/1.1 200 OK", {kJson, length(2)}, "{}"), 200, "{}"},
      {"body cut short", Response("HTTP/1.1 200 OK", {kJson, length(3)}, "{}"), 200,
       GuardianFailure(GuardianClientError::invalidResponse())},
      {"bytes beyond the body", Response("HTTP/1.1 200 OK", {kJson, length(2)}, "{} "), 200,
       GuardianFailure(GuardianClientError::invalidResponse())},
      {"refusal with a code", Response("HTTP/1.1 409 Conflict", {kJson, length(covered.size())}, covered),
       200, GuardianFailure(GuardianClientError::status(409, "rules_covered_by_proxy"))},
      {"refusal cut short loses its code",
       Response("HTTP/1.1 409 Conflict", {kJson, length(covered.size() + 1)}, covered), 200,
       GuardianFailure(GuardianClientError::status(409, std::nullopt))},
      {"refusal with only an error sentence",
       json("HTTP/1.1 403 Forbidden", R"({"error":"no."})"), 200,
       GuardianFailure(GuardianClientError::status(403, std::nullopt))},
      {"busy", json("HTTP/1.1 500 Oops", R"({"code":"guardian_busy"})"),
       200, GuardianFailure(GuardianClientError::status(500, "guardian_busy"))},
      {"empty code", json("HTTP/1.1 500 Oops", R"({"code":""})"), 200,
       GuardianFailure(GuardianClientError::status(500, std::nullopt))},
      {"numeric code", json("HTTP/1.1 500 Oops", R"({"code":7})"), 200,
       GuardianFailure(GuardianClientError::status(500, std::nullopt))},
      {"error that is not text",
       json("HTTP/1.1 500 Oops", R"({"code":"x","error":[1]})"), 200,
       GuardianFailure(GuardianClientError::status(500, std::nullopt))},
      {"a 200 where 202 is expected",
       json("HTTP/1.1 200 OK", R"({"code":"wrong_route"})"), 202,
       GuardianFailure(GuardianClientError::status(200, "wrong_route"))},
      {"plain text refusal", Response("HTTP/1.1 500 Oops", {"Content-Type: text/html", length(2)}, "no"),
       200, GuardianFailure(GuardianClientError::contentType())},
  };
  for (const auto& c : cases) {
    const auto body = guardianHTTPBody(c.response, c.expected_status);
    // Prints what came back, body or error, since the name of the case alone would not tell how
    // the two differ.
    EXPECT_EQ(body, c.want) << c.name << ": "
                            << (body ? *body : DebugText(body.error()));
  }
}

}  // namespace
}  // namespace trelm::menu
