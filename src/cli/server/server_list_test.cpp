/*
 * Checks the server list in two halves. The rendering tests build a serverListView by hand and
 * mostly compare the whole text, so a changed word, mark or space fails them. The gathering tests
 * write configs into a temporary directory and point gatherServerList either at a socket that does
 * not exist or at a fake Guardian with canned replies. The last test joins both halves and bounds
 * what a large list costs.
 */
#include "cli/server/server_list.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using guardianapi::ProbeReport;
using guardianapi::ServerEntry;

// One entry's line with the padding written out: `name_pad` and `host_pad` spaces follow the
// name and the host text, counted by hand in characters.
std::string line(std::string mark, std::string name, int name_pad, std::string host, int host_pad,
                 std::string metrics = "") {
  return " " + mark + " " + name + std::string(name_pad, ' ') + " " + host +
         std::string(host_pad, ' ') + metrics + "\n";
}

// Expected at the end of a view that is neither measured nor degraded. The wording is written out
// again here, so a change to the rendered hint has to be made in both places.
const std::string kNotMeasured =
    "\nLatency was not measured (that sends packets outside the tunnel, so it only happens when "
    "you ask): trelm server list --test\n";
const std::string kToSwitch = "\nTo switch: trelm server use <name>\n";

// `current` is compared exactly when the entries are marked, so pass "tokyo" or "osaka" as they
// stand. `running` may differ in case or spaces. The view comes back undegraded and unmeasured.
serverListView twoServers(std::string current, std::string running) {
  return serverListView{
      .entries = {ServerEntry{.Name = "tokyo", .Host = "1.2.3.4", .Current = current == "tokyo"},
                  ServerEntry{.Name = "osaka", .Host = "5.6.7.8", .Current = current == "osaka"}},
      .current = current,
      .running = running,
  };
}

TEST(RenderServerList, RunningEqualsCurrent) {
  EXPECT_EQ(renderServerList(twoServers("tokyo", "tokyo")),
            "Configured servers (● = in use):\n" + line("●", "tokyo", 15, "1.2.3.4", 21) +
                line(" ", "osaka", 15, "5.6.7.8", 21) + kNotMeasured + kToSwitch);
}

// " TOKYO " differs from the entry in both case and outer spaces. A plain comparison would print
// the divergence warning and leave tokyo without its filled mark.
TEST(RenderServerList, NamesDifferingOnlyInCaseAreNotDiverged) {
  EXPECT_EQ(renderServerList(twoServers("tokyo", " TOKYO ")),
            "Configured servers (● = in use):\n" + line("●", "tokyo", 15, "1.2.3.4", 21) +
                line(" ", "osaka", 15, "5.6.7.8", 21) + kNotMeasured + kToSwitch);
}

// The running name "Tokyo" must still find the entry "tokyo", while the warning repeats the name
// as it was given, with its capital letter.
TEST(RenderServerList, ADivergedViewMarksBothAndWarns) {
  EXPECT_EQ(
      renderServerList(twoServers("osaka", "Tokyo")),
      "Configured servers (● = traffic leaves here right now, ○ = selected in the config):\n" +
          line("●", "tokyo", 15, "1.2.3.4", 21) + line("○", "osaka", 15, "5.6.7.8", 21) +
          "\n⚠ The config selects osaka, while your traffic is leaving through Tokyo right "
          "now.\n  The most common reason is that the last switch only wrote the config and "
          "never switched over; to actually use osaka:\n    trelm down\n    trelm up\n" +
          kNotMeasured + kToSwitch);
}

// With no running name the filled mark falls back to the config's selection, and the heading has
// to say that the running server was not asked for.
TEST(RenderServerList, WithoutARunningNameTheCurrentEntryIsMarked) {
  EXPECT_EQ(renderServerList(twoServers("osaka", "")),
            "Configured servers (● = selected in the config; which one is actually running was "
            "not asked this time):\n" +
                line(" ", "tokyo", 15, "1.2.3.4", 21) + line("●", "osaka", 15, "5.6.7.8", 21) +
                kNotMeasured + kToSwitch);
}

// `tested` is false here too, so this also pins that the degraded note replaces the latency hint
// instead of being added to it. With no reason stored in the view, the general wording is used.
TEST(RenderServerList, DegradedViewSaysTheGuardianIsUnreachable) {
  serverListView view = twoServers("tokyo", "");
  view.degraded = true;
  EXPECT_EQ(renderServerList(view),
            "Configured servers (● = selected in the config; which one is actually running was "
            "not asked this time):\n" +
                line("●", "tokyo", 15, "1.2.3.4", 21) + line(" ", "osaka", 15, "5.6.7.8", 21) +
                "\n(Guardian is unreachable, so latency and throughput were not asked for this "
                "time — only what is in the config is shown)\n" +
                kToSwitch);
}

// "东京" is 2 characters and needs 18 spaces; counting its 6 bytes would give 14. The first host
// text is 9 + 2 + 4 + 9 = 24 characters, so 4 spaces follow. The message for a missing host has 41
// characters, over the column's 28, so it is printed whole with no padding.
TEST(RenderServerList, HostTextsUDPAndWidthsInCharacters) {
  serverListView view{
      .entries = {ServerEntry{
                      .Name = "东京", .Host = "a.example", .UDPHost = "b.example", .Current = true},
                  ServerEntry{.Name = "same", .Host = "c.example", .UDPHost = "c.example"},
                  ServerEntry{.Name = "nohost"}},
      .current = "东京",
      .running = "东京",
      .tested = true,
  };
  EXPECT_EQ(
      renderServerList(view),
      "Configured servers (● = in use):\n" + line("●", "东京", 18, "a.example  UDP→b.example", 4) +
          line(" ", "same", 16, "c.example", 19) +
          line(" ", "nohost", 14, "(no host could be parsed out of the link)", 0) + kToSwitch);
}

// `name` becomes part of the test's name through the lambda at the end of the list, so it must be
// unique and made of letters, digits or underscores.
struct MetricsCase {
  std::string name;
  ServerEntry entry;
  std::string text;
};

class ServerMetricsTest : public testing::TestWithParam<MetricsCase> {};

TEST_P(ServerMetricsTest, Text) { EXPECT_EQ(serverMetrics(GetParam().entry), GetParam().text); }

// The cases cover each branch of serverMetrics: no probe, then unmeasured and unreachable probes
// with and without a reason, then peaks. A peak 119 seconds old shows no age, one of 600 seconds
// shows "10m ago", and the last case pins the three spaces between the two parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerMetricsTest,
    testing::Values(
        MetricsCase{"NoProbeNoPeak", {}, ""},
        MetricsCase{"NotMeasured", {.Probe = ProbeReport{}}, "not measured"},
        MetricsCase{"NotMeasuredWithReason", {.Probe = ProbeReport{.Error = "skipped"}}, "skipped"},
        MetricsCase{"Reachable",
                    {.Probe = ProbeReport{.Measured = true, .Reachable = true, .RTTMS = 87}},
                    "87 ms"},
        MetricsCase{"Unreachable", {.Probe = ProbeReport{.Measured = true}}, "unreachable"},
        MetricsCase{"UnreachableWithReason",
                    {.Probe = ProbeReport{.Measured = true, .Error = "timed out"}},
                    "timed out"},
        MetricsCase{"FreshPeak", {.PeakBPS = 2'500'000, .PeakAgeSeconds = 119}, "peak 2.5 MB/s"},
        MetricsCase{"OlderPeak", {.PeakBPS = 999, .PeakAgeSeconds = 600}, "peak 999 B/s · 10m ago"},
        MetricsCase{"BothJoined",
                    {.Probe = ProbeReport{.Measured = true, .Reachable = true, .RTTMS = 5},
                     .PeakBPS = 45'000,
                     .PeakAgeSeconds = 7200},
                    "5 ms   peak 45 kB/s · 2h ago"}),
    [](const auto& info) { return info.param.name; });

const std::string kAddBackup =
    "\nTo add a backup server (your traffic stays where it is; the current one becomes the first "
    "entry of the list):\n  trelm server add '<trelm:// link>' --name <name>\nthen switch to it "
    "whenever you choose: trelm server use <name>\n";

// Goes through the forms a view without entries can take: a single server with the Guardian
// answering or not, an empty config, and nothing readable at all.
TEST(RenderNoServerList, SingleServerAndDegradedForms) {
  const ServerEntry single{.Host = "9.9.9.9", .UDPHost = "9.9.9.8", .Current = true};
  EXPECT_EQ(renderNoServerList({.single = single}),
            "One server, not a list yet (the config was written by trelm setup):\n ● "
            "9.9.9.9  UDP→9.9.9.8\n" +
                kAddBackup);
  // The backup hint stays, since the single server could be read, and the note about the Guardian
  // comes after it.
  EXPECT_EQ(renderNoServerList({.degraded = true, .single = single}),
            "One server, not a list yet (the config was written by trelm setup):\n ● "
            "9.9.9.9  UDP→9.9.9.8\n" +
                kAddBackup +
                "(the trelm Guardian is not answering right now; trelm server add goes through "
                "it)\n");
  EXPECT_EQ(
      renderNoServerList({}),
      "The config has no server list yet (it is still a single-server config).\n" + kAddBackup);
  // The whole text is compared, which also proves that the backup hint is absent when neither
  // source could be read.
  EXPECT_EQ(renderNoServerList({.degraded = true, .config_path = "/etc/trelm/config.yaml"}),
            "The server list could not be read: the trelm Guardian is not answering, and "
            "/etc/trelm/config.yaml could not be read either.\nWhere trelm runs as `trelm run` "
            "without the Guardian, servers are changed by editing the config it was started with "
            "(-c) and restarting it.\n");
  // An empty path must not leave a gap in the sentence, so the general words "the config" stand in
  // for it.
  EXPECT_THAT(renderNoServerList({.degraded = true}),
              testing::HasSubstr(", and the config could not"));
}

// The two links differ only in the last digit of the host, so an expected address shows which link
// a field was read from.
constexpr char kSSLink[] = "ss://YWVzLTI1Ni1nY206c2VjcmV0@10.0.0.1:8388";
constexpr char kSSLink2[] = "ss://YWVzLTI1Ni1nY206c2VjcmV0@10.0.0.2:8388";

TEST(GatherServerList, WithoutTheGuardianTheListComesFromTheConfig) {
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(config, std::string("servers:\n  - name: home\n    link: \"") +
                                                kSSLink + "\"\n  - name: work\n    link: \"" +
                                                kSSLink2 + "\"\n    udp: \"" + kSSLink +
                                                "\"\ncurrent: \" WORK \"\n"));
  // Both modes must fall back in the same way: asking for a measurement that never happened must
  // not leave the view marked as tested.
  for (bool test : {false, true}) {
    const serverListView view =
        gatherServerList(base::Context::Background(), dir.Join("missing.sock"), config, test);
    EXPECT_TRUE(view.degraded);
    EXPECT_FALSE(view.tested);
    // Whole entries are compared, so a field filled in by surprise fails as well. Entries read
    // from a config list carry no port, unlike the single server in the next test.
    EXPECT_EQ(view.entries,
              (std::vector<ServerEntry>{
                  {.Name = "home", .Host = "10.0.0.1"},
                  {.Name = "work", .Host = "10.0.0.2", .UDPHost = "10.0.0.1", .Current = true}}));
  }
}

TEST(GatherServerList, ASingleServerConfigAndAnUnreadableOne) {
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(config, std::string("server: \"") + kSSLink + "\"\n"));
  const serverListView single =
      gatherServerList(base::Context::Background(), dir.Join("missing.sock"), config, false);
  EXPECT_TRUE(single.entries.empty());
  // Stops the test here if there is no value, because the next line dereferences it.
  ASSERT_TRUE(single.single);
  // The port is taken from the link's ending, 8388, and the entry is marked current because there
  // is no other server to choose.
  EXPECT_EQ(*single.single, (ServerEntry{.Host = "10.0.0.1", .Port = 8388, .Current = true}));

  // The file does not exist, so there is neither a list nor a single server. The path must still
  // be in the view, because the message for this case names it.
  const serverListView unreadable = gatherServerList(
      base::Context::Background(), dir.Join("missing.sock"), dir.Join("nothing.yaml"), false);
  EXPECT_TRUE(unreadable.degraded);
  EXPECT_FALSE(unreadable.single);
  EXPECT_EQ(unreadable.config_path, dir.Join("nothing.yaml"));
}

TEST(GatherServerList, FromTheGuardianPlainOrMeasured) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  const std::string reply =
      R"({"servers":[{"name":"home","host":"10.0.0.1","port":8388,"current":true}],)"
      R"("current":"home","running":"home","config_path":"/etc/trelm/config.yaml"})";
  // The plain list is a GET and the measured one a POST to the same path, so each needs its own
  // canned reply. The two replies are alike; only the `tested` flag tells the views apart.
  guardian.OnJSON("GET /v1/servers", 200, {reply});
  guardian.OnJSON("POST /v1/servers", 200, {reply});
  const serverListView plain = gatherServerList(base::Context::Background(), guardian.Path(),
                                                "/etc/trelm/config.yaml", false);
  EXPECT_FALSE(plain.degraded);
  EXPECT_FALSE(plain.tested);
  EXPECT_EQ(plain.running, "home");
  ASSERT_EQ(plain.entries.size(), 1u);
  const serverListView tested = gatherServerList(base::Context::Background(), guardian.Path(),
                                                 "/etc/trelm/config.yaml", true);
  EXPECT_TRUE(tested.tested);
  // The measured list waits long, so a hung Guardian is looked for first.
  EXPECT_THAT(guardian.Requests(),
              testing::ElementsAre("GET /v1/servers", "GET /v1/status", "POST /v1/servers"));
  // The POST came last, so its body is the last one recorded, and it has to carry the probe
  // action.
  EXPECT_EQ(guardian.Bodies().back(), R"({"action":"probe","name":""})");
}

// A Guardian that answered with a refusal is not called unreachable: the list says it refused.
TEST(GatherServerList, ARefusalIsSaidAsARefusal) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  guardian.OnJSON("GET /v1/servers", 403, {R"({"error":"forbidden"})"});
  // none.yaml is never written, so the view has no single server and renderNoServerList takes its
  // early return, the one that puts the reason inside the sentence.
  const serverListView view =
      gatherServerList(base::Context::Background(), guardian.Path(), dir.Join("none.yaml"), false);
  EXPECT_TRUE(view.degraded);
  EXPECT_THAT(renderNoServerList(view),
              testing::HasSubstr("The server list could not be read: the trelm Guardian answered "
                                 "that this user may not do this (a permission answer, not a "
                                 "fault)"));
  // The general wording about a silent Guardian must not appear when a stored reason exists.
  EXPECT_THAT(renderNoServerList(view), testing::Not(testing::HasSubstr("not answering")));
}

// The status is 200 but the body is not JSON. A reply that cannot be parsed has to count as no
// answer, instead of giving an empty list that looks real.
TEST(GatherServerList, MalformedRepliesFallBackToTheConfig) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  guardian.OnJSON("GET /v1/servers", 200, {"{not json"});
  const serverListView view =
      gatherServerList(base::Context::Background(), guardian.Path(), dir.Join("none.yaml"), false);
  EXPECT_TRUE(view.degraded);
}

// The whole list's cost: reading the Guardian's reply and rendering it, for a large fleet.
TEST(ServerListCost, FiveHundredServersAreReadAndRenderedWellWithinATenthOfASecond) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  std::string reply = R"({"servers":[)";
  for (int i = 0; i < 500; ++i) {
    // Doubled braces are literal ones in fmt. Dividing by 250 keeps each part of the address in
    // range: server 499 gets 10.1.1.249. Only server 7 is marked current, matching the names at
    // the end of the reply.
    reply += fmt::format(R"({}{{"name":"server-{}","host":"10.1.{}.{}","port":8388,"current":{}}})",
                         i == 0 ? "" : ",", i, i / 250, i % 250, i == 7 ? "true" : "false");
  }
  reply += R"(],"current":"server-7","running":"server-7","config_path":"/etc/trelm/config.yaml"})";
  guardian.OnJSON("GET /v1/servers", 200, {reply});
  std::string text;
  // Building the reply and starting the fake server stay outside the measured part. `text` is
  // declared outside the lambda so that the checks below can read it.
  const auto cost = base::CpuTimeOf([&] {
    const serverListView view = gatherServerList(base::Context::Background(), guardian.Path(),
                                                 "/etc/trelm/config.yaml", false);
    text = renderServerList(view);
  });
  std::size_t listed = 0;
  // Each entry's line holds " server-" once, between the mark and the name. The closing hint says
  // "trelm server use", without the hyphen, so it adds nothing to the count. The start of the text
  // is printed if the count is wrong.
  for (auto at = text.find(" server-"); at != std::string::npos; at = text.find(" server-", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 500u) << text.substr(0, 400);
  // The space after the name matters: without it, "server-70" would match as well.
  EXPECT_THAT(text, testing::HasSubstr(" ● server-7 "));
  EXPECT_LT(cost, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace trelm::cli
