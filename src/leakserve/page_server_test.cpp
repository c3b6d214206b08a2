/*
 * Drives a real PageServer over loopback TCP and checks what a client gets back: the gate, the
 * routes, the hand-over of a report to Wait, the deep-test routes, lingering and shutdown. Open
 * has to come first in a test of the fixture, as it fills the server and address that Send, T and
 * Origin read. A report posted through Send is judged by judgeEcho, whose summary then shows up
 * both in the HTTP answer and in what Wait returns. The two PageTemplate tests at the end need no
 * server and check the template engine and the page's text table directly.
 */
#include "leakserve/page_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http_client.h"
#include "base/json_reader.h"
#include "leakserve/deep_session.h"
#include "leakserve/page_template.h"

namespace trelm::leakserve {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

// Judges by echoing the browser's IPv4 exit into the one finding's summary, so a test can
// tell which report was judged.
leakcheck::Report judgeEcho(const leakcheck::BrowserReport& b) {
  // A missing address becomes the word "empty", so the judgement Wait makes up on a time-out can
  // be told from that of a report which carried an address.
  leakcheck::Finding f = leakcheck::Template("traffic_carrier");
  f.Summary = b.ExitV4.empty() ? "empty" : b.ExitV4;
  return leakcheck::NewReport({}, leakcheck::Endpoints(), {f}, {});
}

// Holds one server at a time. A second Open in the same test puts a new server in place of the old
// one, which is destroyed once the new one listens, and address then names the new port.
class PageServerTest : public ::testing::Test {
 protected:
  void Open(PageOptions options) {
    // With this default a test that does not care about the judgement can call Open({}).
    if (!options.Judge) options.Judge = judgeEcho;
    auto listened = PageServer::Listen(std::move(options));
    ASSERT_TRUE(listened) << listened.error().message();
    server = std::move(*listened);
    server->Serve();
    const std::string url = server->URL();
    address = url.substr(7, url.find('/', 7) - 7);
  }

  // Sends one request and returns the answer whatever its status. A transport failure is recorded
  // as a test failure and comes back as status 0, so the caller's own checks can go on without a
  // missing answer. An empty host stands for the server's own address; a test passes another to
  // try the gate.
  http::Response Send(std::string method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string host = {}) {
    http::Request r{.method = std::move(method), .host = host.empty() ? address : host, .body = std::move(body)};
    // The request keeps path and query apart, so "/report?t=x" is split into "/report" and "t=x";
    // a target without a question mark leaves the query unset.
    const auto query = target.find('?');
    r.path = target.substr(0, query);
    if (query != std::string::npos) r.raw_query = target.substr(query + 1);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    auto got = http::Client::Tcp(address, {.timeout = 10s}).Do(base::Context::Background(), r);
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    return got ? *got : http::Response{.status = 0};
  }

  // Has no question mark, so a test can put it behind one, append "&lang=..." to it or use it as
  // the raw query.
  std::string T() const { return "t=" + server->Token(); }
  // What the page's own posts would carry. A POST needs it to pass the gate, while a GET may leave
  // it out.
  std::vector<std::pair<std::string, std::string>> Origin() const { return {{"Origin", "http://" + address}}; }

  std::unique_ptr<PageServer> server;
  std::string address;
};

// The wanted answers fix the order of the checks as well as their results. A bad token gives 403
// even on an unknown path or with a wrong method, so the 404 and 405 answers are seen only from
// behind the gate. An Origin that is present must match on a GET too.
TEST_F(PageServerTest, GateAndRoutes) {
  Open({});
  struct Case {
    std::string label, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    int status;
    std::string body;
  };
  const std::string t = T();
  const auto origin = Origin();
  // The right port is kept, so the refusal of "localhost" comes from the name alone.
  const std::string port = address.substr(address.find(':') + 1);
  // None of these requests delivers a good report, which would end a server without an offer, so
  // the page can still be fetched after the loop.
  const std::vector<Case> cases{
      {"post without Origin", "POST", "/report?" + t, {}, "", 403, "missing Origin\n"},
      {"Host of localhost", "GET", "/?" + t, {}, "localhost:" + port, 403, "unexpected Host\n"},
      {"foreign Origin", "GET", "/?" + t, {{"Origin", "http://evil.example"}}, "", 403, "unexpected Origin\n"},
      {"deep start from another Origin", "POST", "/deep/start?" + t, {{"Origin", "http://127.0.0.1:1"}}, "", 403,
       "unexpected Origin\n"},
      {"no token on an unknown path", "GET", "/favicon.ico", {}, "", 403, "bad token\n"},
      {"no token on a wrong method", "GET", "/report", {}, "", 403, "bad token\n"},
      {"wrong token", "GET", "/?t=x", {}, "", 403, "bad token\n"},
      {"unknown path", "GET", "/favicon.ico?" + t, {}, "", 404, "404 page not found\n"},
      {"report by GET", "GET", "/report?" + t, {}, "", 405, "method not allowed\n"},
      {"deep state without an offer", "GET", "/deep/state?" + t, {}, "", 404, "404 page not found\n"},
      {"deep start without an offer", "POST", "/deep/start?" + t, origin, "", 404, "404 page not found\n"},
      {"deep offer by POST", "POST", "/deep/offer?" + t, origin, "", 405, "method not allowed\n"},
      {"deep offer without an offer", "GET", "/deep/offer?" + t, {}, "", 200, "{\"available\":false}\n"},
  };
  for (const auto& c : cases) {
    http::Response got = Send(c.method, c.target, {}, c.headers, c.host);
    EXPECT_EQ(got.status, c.status) << c.label;
    EXPECT_EQ(got.body, c.body) << c.label;
  }
  http::Response page = Send("GET", "/?" + t);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("const token = \"" + server->Token() + "\";"), std::string::npos);
}

TEST_F(PageServerTest, PageLanguage) {
  Open({});
  struct Case {
    std::string query;
    std::string want;
  };
  // The wanted values keep their quotes, as they stand in the page's script. No lang gives an
  // empty string and not "en"; zh-TW falls to "en", so a Chinese tag alone is not enough for the
  // zh-Hans texts.
  const std::vector<Case> cases{{"", "\"\""}, {"&lang=zh-TW", "\"en\""}, {"&lang=zh-CN", "\"zh-Hans\""}};
  for (const auto& c : cases) {
    http::Response page = Send("GET", "/?" + T() + c.query);
    EXPECT_NE(page.body.find("const serverLang = " + c.want + ";"), std::string::npos) << c.query;
  }
}

TEST_F(PageServerTest, FirstReportWinsAndOthersAreStillAnswered) {
  Open({.Offer = {}});
  const std::string big(kMaxReportBytes + 1, ' ');
  struct Case {
    std::string label, body;
    int status;
  };
  // A refused post must neither use up the one report Wait hands out nor start the shutdown that
  // follows a good one.
  const std::vector<Case> refused{
      {"not JSON", "exit_v4=1", 400},
      {"a number for a text", "{\"exit_v4\":5}", 400},
      {"one byte over the limit", big, 400},
  };
  for (const auto& c : refused) {
    http::Response got = Send("POST", "/report?" + T(), c.body, Origin());
    EXPECT_EQ(got.status, c.status) << c.label;
    EXPECT_EQ(got.body, "bad request\n") << c.label;
  }
  // The refused posts delivered nothing: Wait still sees the first good one.
  std::atomic<bool> waited = false;
  leakcheck::Report report;
  // The thread writes report and the test reads it after join, which orders the two accesses, so
  // report needs no lock.
  std::thread waiter([&] {
    report = server->Wait(base::Context::Background());
    waited = true;
  });
  // The unknown member has to be passed over, whereas a known member of the wrong type was refused
  // above. The lang in the query picks the language of the titles in the answer, here Chinese.
  http::Response first =
      Send("POST", "/report?" + T() + "&lang=zh-Hans", "{\"exit_v4\":\"198.51.100.1\",\"unknown\":[1]}", Origin());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  EXPECT_NE(first.body.find("\"title\":\"谁在承载你的流量\""), std::string::npos) << first.body;
  EXPECT_EQ(first.body.back(), '\n');
  waiter.join();
  ASSERT_EQ(report.Findings.size(), 1u);
  EXPECT_EQ(report.Findings[0].Summary, "198.51.100.1");
}

// With an offer the server stays up after the first report, so the second is judged and answered
// with its own address. Wait is called after both posts and must still return the first, which
// therefore has to be kept until it is asked for.
TEST_F(PageServerTest, SecondReportWithADeepOfferKeepsTheFirst) {
  DeepSession deep({.Clock = [] { return base::Clock::TimePoint{}; }});
  Open({.Deep = &deep, .Offer = {.Available = true}});
  Send("POST", "/report?" + T(), "{\"exit_v4\":\"198.51.100.1\"}", Origin());
  http::Response second = Send("POST", "/report?" + T(), "{\"exit_v4\":\"198.51.100.2\"}", Origin());
  EXPECT_NE(second.body.find("198.51.100.2"), std::string::npos);
  EXPECT_EQ(server->Wait(base::Context::Background()).Findings[0].Summary, "198.51.100.1");
  http::Response state = Send("GET", "/deep/state?" + T(), {}, {});
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"phase\":\"idle\",\"progress\":0}\n");
  EXPECT_EQ(state.headers.Get("Cache-Control"), "no-store");
  // A stop is accepted with 202 although the state above shows the session idle.
  EXPECT_EQ(Send("POST", "/deep/stop?" + T(), {}, Origin()).status, 202);
}

// Launch blocks until its context ends, which holds the session in the authorizing phase while the
// second start arrives and is refused with 409. The 202 of the first start also shows that the
// request does not wait for Launch to return.
TEST_F(PageServerTest, DeepStartWhileAuthorizingIsBusy) {
  DeepSession deep({
      .Launch = [](const base::Context& ctx, const leakcheck::Lang&) -> base::Result<std::shared_ptr<Helper>> {
        ctx.WaitDone();  // the password prompt is never answered
        return base::Fail(base::ErrCanceled);
      },
      .Clock = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); },
  });
  Open({.Deep = &deep, .Offer = {.Available = true}});
  http::Response first = Send("POST", "/deep/start?" + T(), {}, Origin());
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "");
  http::Response second = Send("POST", "/deep/start?" + T(), {}, Origin());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "already running\n");
  http::Response state = Send("GET", "/deep/state?" + T() + "&lang=zh-Hans");
  EXPECT_EQ(state.body, "{\"phase\":\"authorizing\",\"progress\":0}\n");
  EXPECT_EQ(Send("GET", "/deep/start?" + T()).status, 405);
  EXPECT_EQ(Send("POST", "/deep/stop?" + T(), {}, Origin()).status, 202);
  deep.Shutdown();
}

// A local flood: connections whose headers never finish hold no handler thread, the page
// still answers beside them, and each is dropped once the read-header time-out passes.
TEST_F(PageServerTest, UnfinishedHeadersDoNotStarveThePage) {
  Open({});
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
  std::vector<int> flood;
  // 200 is well over kMaxPageHandlers, so if an unfinished request held a handler, none would be
  // left for the page fetch below.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << i;
    // The Host line is complete but the blank line that ends the headers is missing, so the server
    // has to go on waiting for more.
    const std::string partial = "GET /?" + T() + " HTTP/1.1\r\nHost: " + address + "\r\n";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    flood.push_back(fd);
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", "/?" + T()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // Each flooding connection is closed by the server after the 5 s read-header time-out.
  int closed = 0;
  // The server's time-outs run side by side, so the first read waits for nearly all of the 5 s and
  // the later ones find their connections closed or about to be. The loop does not take 200 times
  // as long.
  for (int fd : flood) {
    // Longer than the server's 5 s, so a read that runs into this limit means the connection was
    // kept open, and it is not counted.
    timeval limit{.tv_sec = 8, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte;
    // An end, a reset or an answer (a 408 before the close); a time-out of our own read is not.
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n >= 0 || errno == ECONNRESET) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 200);
  // The clock was started after the flood was opened, so a little less than 5 s may show on it. 4
  // s leaves room for that and still proves that the connections were not all dropped at once.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
}

// The command closes the server as soon as Wait hands it the report; the page must still
// get its answer, or it shows "This check has expired." for a check that was judged.
TEST_F(PageServerTest, TheReportsAnswerReachesThePageWhenTheCallerClosesAtOnce) {
  // Whether the close overtakes the answer depends on thread timing, so one good round would prove
  // little; 30 are run, each on a fresh server.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Open({});
    std::thread caller([&] {
      (void)server->Wait(base::Context::Background());
      (void)server->Close();
    });
    http::Response answer = Send("POST", "/report?" + T(), "{\"exit_v4\":\"198.51.100.7\"}", Origin());
    caller.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("198.51.100.7"), std::string::npos) << answer.body;
    // The caller thread has been joined, so nothing in the test uses the server when it is
    // destroyed here.
    server.reset();
  }
}

// Nothing here calls Wait or Close: one good report on a server without an offer has to be enough
// to end it.
TEST_F(PageServerTest, ShutsItselfDownAfterTheReportWithoutAnOffer) {
  Open({});
  EXPECT_EQ(Send("POST", "/report?" + T(), "{}", Origin()).status, 200);
  http::Request r{.path = "/", .raw_query = T()};
  // The shutdown may still be under way when the answer arrives, so the test asks again every 10
  // ms, up to 200 times, and passes on the first request that gets no answer. An answer of any
  // status counts as the server still being up.
  for (int i = 0; i < 200; ++i) {
    if (!http::Client::Tcp(address, {.timeout = 1s}).Do(base::Context::Background(), r)) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the page still answers";
}

TEST_F(PageServerTest, HardTimeOutJudgesAnEmptyReportAndCloses) {
  Open({.HardTimeout = 200ms});
  const auto began = std::chrono::steady_clock::now();
  leakcheck::Report report = server->Wait(base::Context::Background());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(report.Findings[0].Summary, "empty");
  http::Request r{.path = "/", .raw_query = T()};
  // Wait has closed the server by the time it returns, so a single try is enough.
  EXPECT_FALSE(http::Client::Tcp(address, {.timeout = 2s}).Do(base::Context::Background(), r));

  // This server has the default hard time-out of 120 s, so it is the context, already cancelled
  // before the call, that makes Wait return with the empty judgement.
  Open({});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(server->Wait(ctx).Findings[0].Summary, "empty");
}

// Runs on made-up time, so the ten-minute cap can be tested in a moment.
TEST_F(PageServerTest, Linger) {
  // The session reads the time; every look Linger takes moves it a second on.
  std::atomic<std::int64_t> now = 0;
  auto read = [&] { return base::Clock::TimePoint(std::chrono::nanoseconds(now.load())); };
  struct Case {
    std::string label;
    bool offered;
    bool polling;  // the page polls between two looks, so only the cap ends it
    std::chrono::seconds lasted;
  };
  // As one look is one second, the last column is also the number of looks: none at all without an
  // offer, 16 for a page that has gone quiet for 15 s, and 601 for the cap of 600 s.
  const std::vector<Case> cases{
      {"no offer", false, false, 0s},
      {"page gone", true, false, 16s},
      {"page polling until the cap", true, true, 601s},
  };
  for (const auto& c : cases) {
    now = 0;
    DeepSession deep({.Clock = read});
    // Linger gets look as its clock, while the session gets read, which leaves the time alone.
    // What the session does with its clock therefore cannot upset the count of looks.
    auto look = [&] {
      now += std::chrono::nanoseconds(1s).count();
      if (c.polling) deep.Touch();
      return read();
    };
    // The tiny tick is real waiting time between looks, which would otherwise be 1 s for each of
    // the 601.
    Open({.Deep = &deep, .Offer = {.Available = c.offered}, .Now = look, .LingerTick = 1us});
    server->Linger(base::Context::Background());
    EXPECT_EQ(std::chrono::nanoseconds(now.load()), c.lasted) << c.label;
    http::Request r{.path = "/", .raw_query = T()};
    EXPECT_EQ(http::Client::Tcp(address, {.timeout = 2s}).Do(base::Context::Background(), r).has_value(),
              !c.offered)
        << c.label << ": the page answers only when Linger had nothing to wait for";
  }
}

TEST(PageTemplate, EscapesByPlaceAndRefusesWhatItCannotPlace) {
  auto t = PageTemplate::Parse("<p>{{.Token}}</p><script>const a = {{.Token}}; const c = {{.ChecksJSON}};</script>");
  ASSERT_TRUE(t);
  const std::string out = t->Execute({.Token = "</script><b>\"'&", .ChecksJSON = "[1]"});
  EXPECT_EQ(out,
            "<p>&lt;/script&gt;&lt;b&gt;&#34;&#39;&amp;</p><script>const a = \"\\u003c/script\\u003e\\u003cb\\u003e\\\"'"
            "\\u0026\"; const c = [1];</script>");
  struct Case {
    std::string text, error;
  };
  // The third text has a script element that is already closed, which must not count as being
  // inside one. In the last, the position is that of the opening braces: "<p>" takes bytes 0 to 2,
  // so it is 3.
  const std::vector<Case> bad{
      {"<p>{{.Nope}}</p>", "unknown placeholder {{.Nope}}"},
      {"<p>{{.ChecksJSON}}</p>", ".ChecksJSON outside a script"},
      {"<script></script>{{.TitlesJSON}}", ".TitlesJSON outside a script"},
      {"<p>{{.Token</p>", "unclosed placeholder at byte 3"},
  };
  for (const auto& c : bad) {
    auto parsed = PageTemplate::Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  // The real page has to parse as well, so a mistyped or misplaced placeholder in it shows up
  // here.
  EXPECT_TRUE(PageTemplate::Parse(PageHTML()));
}

// The page's own texts in Chinese, word for word where they are given, each one line of its table.
TEST(PageTemplate, TheGivenChineseTextsAreInThePagesTable) {
  // A {0} must stand in the Chinese text too, as it marks where the number goes. The singular and
  // plural entries share one Chinese text because the noun does not change there.
  const std::vector<std::pair<std::string, std::string>> given{
      {"trelm leak check", "trelm 泄漏检测"},
      {"Run the check", "开始检测"},
      {"Checking…", "正在检测…"},
      {"Check complete", "检测完成"},
      {"This check has expired.", "这次检测已过期。"},
      {"Could not complete the check.", "检测没能完成。"},
      {"The check returned an incomplete result.", "检测返回的结果不完整。"},
      {"Where your traffic goes", "你的流量去哪儿"},
      {"Can you be singled out", "你会不会被单独认出来"},
      {"What sites can read", "网站能读到什么"},
      {"Can this path reach the AI services", "这条路径连不连得上 AI 服务"},
      {"ok", "正常"},
      {"bad", "有问题"},
      {"info", "信息"},
      {"not checked", "未检查"},
      {"No leaks found", "未发现泄漏"},
      {"1 leak found", "发现 1 处泄漏"},
      {"{0} leaks found", "发现 {0} 处泄漏"},
      {"No conclusion: {0} not checked", "无法下结论:{0} 项没查成"},
      {"leak", "处泄漏"},
      {"leaks", "处泄漏"},
      {"identifying trait", "项可识别特征"},
      {"identifying traits", "项可识别特征"},
      {"Deep test", "深度检测"},
      {"Deep test (about 2 minutes)", "深度检测(约 2 分钟)"},
      {"Waiting for your password…", "等你输入密码…"},
      {"Not authorized — the deep test did not run.", "没授权,深度检测没做。"},
      {"Stop", "停止"},
      {"Run again", "再测一次"},
  };
  const std::string_view page = PageHTML();
  for (const auto& [en, zh] : given) {
    // The newline and the quotes tie the match to a whole key at the start of a line, so "leak"
    // cannot be found inside "leaks" or a longer sentence.
    EXPECT_NE(page.find("\n\"" + en + "\":\"" + zh + "\""), std::string_view::npos) << en;
  }
}

}  // namespace
}  // namespace trelm::leakserve
