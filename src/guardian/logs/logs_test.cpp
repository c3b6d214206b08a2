/*
 * Checks the log tail reader on real temporary files, then the two routes built on it. The tail
 * tests vary content, count and chunk size; the route tests call the handlers directly with
 * hand-built requests and parse the JSON that comes back. The explain tests run a small HTTP
 * server on a Unix socket in place of the Core, so the client code and its error mapping run for
 * real.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/url.h"
#include "guardian/logs/log_tail.h"
#include "guardian/logs/logs_route.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace http = base::http;

struct TailCase {
  std::string name;
  std::string content;
  int count;
  std::vector<std::string> lines;
};

class Tails : public ::testing::TestWithParam<TailCase> {};

// Each table row runs with three chunk sizes and must give the same lines, since chunking is only
// a matter of how the file is read. With 3-byte chunks even "a\nb\nc\n" takes more than one read.
TEST_P(Tails, GiveTheLastLinesOldestFirst) {
  base::TempDir dir;
  const std::string path = dir.Join("log");
  ASSERT_TRUE(base::WriteFileAtomic(path, GetParam().content));
  // Small chunks make the chunk edges fall inside lines.
  for (std::size_t chunk : {3u, 7u, 65536u}) {
    auto lines = TailLines(path, GetParam().count, {.max_line_bytes = 4096, .chunk_bytes = chunk});
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, GetParam().lines) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tails,
    ::testing::Values(TailCase{"empty", "", 10, {}}, TailCase{"only_newlines", "\n\n\n", 10, {}},
                      TailCase{"no_final_newline", "a\nb\nc", 10, {"a", "b", "c"}},
                      TailCase{"two_final_newlines", "a\nb\nc\n\n", 10, {"a", "b", "c"}},
                      TailCase{"last_two", "a\nb\nc\n", 2, {"b", "c"}},
                      TailCase{"empty_line_inside", "a\n\nc\n", 10, {"a", "", "c"}},
                      TailCase{"carriage_return_stays", "a\r\nb\r\n", 10, {"a\r", "b\r"}},
                      TailCase{"zero_asked", "a\n", 0, {}},
                      TailCase{"invalid_utf8_replaced", "ok\n\xFF\xC3(\n", 10, {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD("}},
                      TailCase{"utf8_kept", "微信\n", 10, {"微信"}}),
    [](const auto& info) { return info.param.name; });

// The count is 2, so "first" and the line of x are left out. The line before "last" is 18 bytes
// long, over the limit of 10, and is cut to 9 bytes because a tenth would split the fourth
// character.
TEST(Tail, ALongLineIsCutAtACharacterBoundaryAndTheScanIsBounded) {
  base::TempDir dir;
  const std::string path = dir.Join("log");
  // 3-byte characters: a cut at 10 bytes keeps three of them whole.
  ASSERT_TRUE(base::WriteFileAtomic(path, "first\n" + std::string(30, 'x') + "\n" + "微微微微微微\nlast\n"));
  auto lines = TailLines(path, 2, {.max_line_bytes = 10, .chunk_bytes = 4});
  ASSERT_TRUE(lines);
  EXPECT_THAT(*lines, ElementsAre("微微微…", "last"));

  // A log without newlines: the scan stops at its bound and hands out one bounded piece.
  ASSERT_TRUE(base::WriteFileAtomic(path, std::string(1 << 20, 'y')));
  // The file is 1 MiB with no newline, yet the result is one line of 100 bytes. The "…" comes on
  // top of max_line_bytes and is not counted in it.
  lines = TailLines(path, 5, {.max_line_bytes = 100, .chunk_bytes = 64});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0], std::string(100, 'y') + "…");
}

TEST(Tail, TwoThousandLinesOfABigLogReadOnlyItsEnd) {
  base::TempDir dir;
  const std::string path = dir.Join("log");
  std::string content;
  // Lines are numbered 0 to 199999, so the last 2000 start at 200000 - 2000 = 198000.
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, content));
  auto lines = TailLines(path, 2000);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2000u);
  EXPECT_EQ(lines->front(), "line 198000");
  EXPECT_EQ(lines->back(), "line 199999");
}

TEST(Tail, AMissingFileIsAnError) { EXPECT_FALSE(TailLines("/nonexistent/trelm.log", 5)); }

// One readable log and one that is never written, so each request covers both the success and the
// failure branch of ServeLogs.
class LogsRoute : public ::testing::Test {
 protected:
  // The checks are EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  LogsRoute() {
    EXPECT_TRUE(base::WriteFileAtomic(dir.Join("guard.log"), "a\nb\nlink vless://u@h:1?x=y\n"));
    sources = std::vector<LogSource>{{"guardian", dir.Join("guard.log")}, {"core", dir.Join("missing.log")}};
  }
  http::Response Get(std::string query, std::string method = "GET") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/v1/logs";
    request.raw_query = std::move(query);
    return ServeLogs(sources, report::LogRedaction(), request);
  }

  base::TempDir dir;
  // Optional so that a test can reset it and play a platform without logs.
  std::optional<std::vector<LogSource>> sources;
};

// The missing second log must not spoil the first: the status stays 200 and only the "core" entry
// is marked unavailable.
TEST_F(LogsRoute, EachLogIsReadAloneAndRedacted) {
  base::LogCapture log;
  http::Response response = Get("lines=2");
  ASSERT_EQ(response.status, 200);
  auto body = nlohmann::json::parse(response.body);
  ASSERT_EQ(body["logs"].size(), 2u);
  // With lines=2 the first line "a" is dropped, and the link keeps its scheme but loses all that
  // follows it.
  EXPECT_EQ(body["logs"][0]["lines"], nlohmann::json::array({"b", "link vless://<redacted>"}));
  EXPECT_FALSE(body["logs"][0].contains("unavailable"));
  EXPECT_EQ(body["logs"][1]["name"], "core");
  // Still an array, though no line was read, so a client can loop over it without a check.
  EXPECT_EQ(body["logs"][1]["lines"], nlohmann::json::array());
  EXPECT_EQ(body["logs"][1]["unavailable"], "could not read this log");
  EXPECT_THAT(response.body, Not(HasSubstr("u@h")));
}

TEST_F(LogsRoute, LineCountsOutsideOneTo2000AreRefused) {
  // 0, 2001 and -1 are numbers outside the range, "x" is no number, and "1.5" leaves text after
  // the 1. "+3" fails whether the plus is kept or decoded to a space, as std::from_chars accepts
  // neither in front.
  for (std::string query : {"lines=0", "lines=2001", "lines=-1", "lines=x", "lines=1.5", "lines=+3"}) {
    http::Response response = Get(query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_THAT(response.body, HasSubstr("logs_bad_request"));
  }
  // The first two queries fall back to the default count; the last two are the edges of the range.
  for (std::string query : {"", "lines=", "lines=2000", "lines=1"}) EXPECT_EQ(Get(query).status, 200) << query;
}

TEST_F(LogsRoute, NoSourcesAnswer501BeforeTheMethod) {
  // The same POST gives 405 while sources exist and 501 once they are gone, which proves the order
  // of the two checks.
  EXPECT_EQ(Get("", "POST").status, 405);
  sources.reset();
  http::Response response = Get("", "POST");
  EXPECT_EQ(response.status, 501);
  EXPECT_THAT(response.body, HasSubstr("logs unavailable on this platform"));
}

TEST(LogSources, NamesForTheThreePathsAndBaseNamesOtherwise) {
  EXPECT_EQ(LogSourceName("/var/log/trelm-guard.err.log"), "guardian-errors");
  EXPECT_EQ(LogSourceName("/var/log/trelm.log"), "core");
  EXPECT_EQ(LogSourceName("/tmp/other.log"), "other.log");
  EXPECT_EQ(GuardianLogSources().front().Path, "/var/log/trelm-guard.log");
}

// A Core control socket that answers the explain route as the test says.
class FakeCore {
 public:
  // The handler stays in use for as long as the server lives, so whatever it captures by reference
  // must be declared before the FakeCore.
  FakeCore(base::TempDir& dir, http::Handler handler) : path_(dir.Join("core.sock")) {
    server_ = http::Server::ListenUnix(path_).value();
    server_->Serve(base::Context::Background(), std::move(handler));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<http::Server> server_;
};

http::Response Explain(const std::string& socket, std::string target, std::string method = "GET") {
  http::Request request;
  request.method = std::move(method);
  request.path = "/v1/explain";
  // Escaping keeps spaces in the target intact on the way in, so the trimming under test happens
  // in the route.
  request.raw_query = "target=" + base::QueryEscape(target);
  return ServeExplain(socket, request);
}

TEST(ExplainRoute, PassesTheCoresAnswerOnAndTellsItsAbsence) {
  base::TempDir dir;
  // The handler captures both variables by reference: one reports what the Core received, the
  // other lets later steps change the answer without a new server.
  std::string seen_target;
  int status = 200;
  FakeCore core(dir, [&](const base::Context&, const http::Request& r) {
    seen_target = base::ParseQueryLenient(r.raw_query).Get("target");
    if (status != 200) return http::JsonResponse(status, R"({"error":"x"})");
    return http::JsonResponse(
        200, R"({"target":"a.example","domain":"a.example","fake_ip_resolved":false,)"
             R"("tcp":{"effective":"direct","decision":"direct","source":"user","rule":"a.example"},)"
             R"("udp":{"effective":"direct","decision":"direct","source":"user","rule":"a.example"},)"
             R"("tunnel_health":"healthy","udp_transport_health":"","router_missing":false,"history_overflowed":false})");
  });
  http::Response ok = Explain(core.path(), "  a.example ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The spaces around the target were removed before the request went to the Core.
  EXPECT_EQ(seen_target, "a.example");
  auto body = nlohmann::json::parse(ok.body);
  EXPECT_EQ(body["tcp"]["rule"], "a.example");
  EXPECT_EQ(body["tcp"]["source"], "user");

  // Both statuses from the Core mean that it has no explain route, and both become 501 for the
  // caller.
  for (int unsupported : {404, 501}) {
    status = unsupported;
    http::Response response = Explain(core.path(), "a.example");
    EXPECT_EQ(response.status, 501) << unsupported;
    EXPECT_THAT(response.body, HasSubstr("explain_unsupported"));
  }
  // Any other failing status counts as an unreachable Core: 503 for the caller, with the cause in
  // the log.
  status = 500;
  base::LogCapture log;
  EXPECT_EQ(Explain(core.path(), "a.example").status, 503);
  EXPECT_THAT(log.Messages(), ::testing::Contains(HasSubstr("guardian_explain_failed err=")));
}

// The early calls are wrong in more than one way, so the answer shows which check ran first. The
// POST also has an empty target and an empty socket, yet gets 405.
TEST(ExplainRoute, ChecksTheMethodThenTheTargetThenTheSocket) {
  EXPECT_EQ(Explain("", "", "POST").status, 405);
  EXPECT_THAT(Explain("", "   ").body, HasSubstr("explain_target_invalid"));
  EXPECT_THAT(Explain("", std::string(256, 'a')).body, HasSubstr("explain_target_invalid"));
  // One byte shorter than the refused target, so it passes the length check and stops at the empty
  // socket.
  EXPECT_THAT(Explain("", std::string(255, 'a')).body, HasSubstr("explain_unsupported"));
  http::Response stopped = Explain("/nonexistent/core.sock", "a.example");
  EXPECT_EQ(stopped.status, 503);
  EXPECT_THAT(stopped.body, HasSubstr("explain_core_unreachable"));
}

}  // namespace
}  // namespace trelm::guardian
