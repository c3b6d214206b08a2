// Whole reports and records byte for byte, kept as files under testdata; python3's json
// module must read every file with its keys in the written order.
// TRELM_UPDATE_GOLDENS=1 rewrites the files, for a change that is meant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "leakcheck/test_facts.h"
#include "leakcheck/texts.h"
#include "trelm_test_paths.h"

namespace trelm::leakcheck {
namespace {

// The path points into the source tree, so an update rewrites the files that are kept there. The
// trailing slash lets a bare file name be appended.
const std::string kDir = std::string(TRELM_SOURCE_DIR) + "/src/leakcheck/testdata/";

// A machine our TUN protects with something amiss on nearly every other path, so most
// findings have something to say.
LocalFacts Facts() {
  auto l = testing::Protected();
  l.DefaultRouteV6 = {.Name = "utun7", .Display = "trelm (utun7)"};
  l.DNSServers = {"127.0.0.1", "9.9.9.9"};
  l.DNSServerEgress = {{"127.0.0.1", "lo0"}, {"9.9.9.9", "en0"}};
  // Reaches the local facts record only: JudgeLanguage falls back to the system languages when the
  // browser lists none, and Page() lists two.
  l.SystemLanguages = {"de_DE"};
  l.OverlayTenants = {"tailnet"};
  l.InterfaceKinds["utun7"] = InterfaceKind::InterfaceTunnel;
  // Public, longer than /1 and shorter than a single host, so RouteEscapesTunnel can report it as
  // long as en0 does not count as a tunnel.
  l.Routes.push_back({.Destination = "1.0.0.0/8", .Interface = "en0", .Flags = "UGSc"});
  l.ProbeRouteV4 = "en0";
  l.ReachProbes.push_back({"openai_api", "current", ReachState::ReachRefused, "HTTP 403"});
  // The empty detail is deliberate coverage: the key check below requires target_id, path and
  // state of a probe, but not detail.
  l.ReachProbes.push_back({"google_ai_api", "current", ReachState::ReachChallenged, ""});
  return l;
}

BrowserReport Page() {
  auto b = testing::Browser();
  b.ExitV6 = "2001:db8::1";
  b.SRFLX = {"203.0.113.5"};
  b.HostCandidates = {"3f1c.local", "192.168.1.4"};
  // Clashes with two later fields: JP allows the region Asia and the languages ja and en, while
  // this page has Europe/Berlin and a first language of de.
  b.ExitCountry = "JP";
  b.TraceExitV4 = "198.51.100.9";
  b.Timezone = "Europe/Berlin";
  b.CanvasB = "a";
  b.Languages = {"de-DE", "en"};
  b.Screen = "1512x982";
  b.WebGLRenderer = "Apple M2";
  return b;
}

// A fixed clock, because the report carries generated_at and a real time would change its bytes on
// every run.
base::ZonedTime Now() {
  using namespace std::chrono;
  // sys_days counts in UTC, so this is 12:00:00.250 UTC, paired with 28800, eight hours in
  // seconds.
  return {sys_days{year{2026} / 12 / 16} + hours{12} + milliseconds{250}, 8 * 3600};
}

// object_pairs_hook=list keeps each JSON object as its pairs in written order, where a dict would
// hide a repeated key. check() then compares the keys with the listed order filtered to those
// present, so a swapped, repeated or unknown key fails: id, id is compared with a single id. A new
// field must be added to these lists at its written place.
const char* kCheckKeyOrder = R"(
import json, os, sys
# Each record's keys in their written order; a key left out when empty may be missing.
orders = {
  "report": ["generated_at", "endpoints", "findings", "evidence", "anomaly_count", "identity_count", "reach"],
  "endpoints": ["echo_v4", "echo_v6", "stun", "trace"],
  "finding": ["id", "title", "section", "verdict", "summary", "reach", "evidence"],
  "reach": ["reachable", "refused", "undetermined", "unreachable", "challenged"],
  "outline": ["id", "title", "section", "inputs"],
  "facts": ["default_route_v4", "default_route_v6", "ipv6_default_present", "probe_route_v4", "probe_route_v6",
            "dns_servers", "dns_server_egress", "dns_err", "system_timezone", "system_languages",
            "trelm_tun_interface", "trelm_protection", "trelm_udp_mode", "trelm_udp_transport", "trelm_dns",
            "overlay_tenants", "interface_kinds", "interface_addrs",
            "routes", "routes_err", "reach_probes"],
  "route": ["destination", "interface", "flags", "blocking", "scoped", "on_link"],
  "probe": ["target_id", "path", "state", "detail"],
  "browser": ["user_agent", "exit_v4", "exit_v4_err", "exit_v6", "exit_v6_err", "srflx", "host_candidates",
              "exit_country", "trace_exit_v4", "trace_err", "timezone", "canvas_a", "canvas_b", "languages",
              "screen", "hardware_concurrency", "device_memory", "webgl_renderer", "stun_err"],
}
def check(pairs, order, always):
    keys = [k for k, _ in pairs]
    assert keys == [k for k in orders[order] if k in keys], (order, keys)
    assert all(k in keys for k in always), (order, keys, always)
    return dict(pairs)
for path in sys.argv[1:]:
    doc = json.load(open(path, encoding="utf-8"), object_pairs_hook=list)
    name = os.path.basename(path)
    if name.startswith("report_"):
        d = check(doc, "report", ["generated_at", "endpoints", "findings", "anomaly_count", "identity_count", "reach"])
        check(d["endpoints"], "endpoints", orders["endpoints"])
        check(d["reach"], "reach", orders["reach"])
        for f in d["findings"]:
            check(f, "finding", orders["finding"][:6])
    elif name == "outline.json":
        for row in doc:
            check(row, "outline", orders["outline"])
    elif name == "local_facts.json":
        d = check(doc, "facts", orders["facts"][:3])
        for r in d["routes"]:
            check(r, "route", ["destination", "interface"])
        for p in d["reach_probes"]:
            check(p, "probe", ["target_id", "path", "state"])
    else:
        check(doc, "browser", [k for k in orders["browser"] if k not in
                               ("languages", "screen", "hardware_concurrency", "device_memory", "webgl_renderer")])
print("keys in order")
)";

TEST(LeakcheckGolden, ReportsAndRecordsByteForByte) {
  const Report en = Judge(Now(), Page(), Facts());
  // The order matters: the round trips below pick the local facts as files[2] and the browser
  // report as files[3].
  const std::vector<std::pair<std::string, std::string>> files{
      {"report_en.json", ReportJSON(en)},
      {"report_zh.json", ReportJSON(Localize(en, "zh-Hans"))},
      {"local_facts.json", LocalFactsJSON(Facts())},
      {"browser_report.json", BrowserReportJSON(Page())},
      {"outline.json", OutlineJSON(Outline())},
  };
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
  const bool update = std::getenv("TRELM_UPDATE_GOLDENS") != nullptr;
  std::vector<std::string> paths;
  for (const auto& [name, text] : files) {
    // Recorded before the update branch, so freshly rewritten files go through the Python check
    // too.
    paths.push_back(kDir + name);
    if (update) {
      ASSERT_TRUE(base::WriteFileAtomic(kDir + name, text));
      continue;
    }
    auto golden = base::ReadFile(kDir + name);
    // A file that cannot be read ends the test here, while a difference in bytes is noted and the
    // remaining files are still compared.
    ASSERT_TRUE(golden) << name << ": " << golden.error().message();
    EXPECT_EQ(text, *golden) << name;
  }
  // Parses the text just produced, not the file on disk, so a field that is written but not read
  // back fails even during an update.
  EXPECT_EQ(ParseLocalFacts(files[2].second).value(), Facts());
  EXPECT_EQ(ParseBrowserReport(files[3].second).value(), Page());

  // Comes last on purpose: without Python the byte comparisons and round trips above have already
  // run, and only the key order goes unchecked.
  if (!base::LookPath("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> args{"-c", kCheckKeyOrder};
  // Python hands whatever follows the -c script to it as sys.argv[1:], which is the list the
  // script loops over.
  args.insert(args.end(), paths.begin(), paths.end());
  base::ProcessSpec spec{.path = "python3", .args = std::move(args)};
  auto ran = base::RunProcess(base::Context::Background(), spec.Combined());
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->Success()) << ran->output;
  // The whole output must match, so an extra line fails the test even when the script exits with
  // success.
  EXPECT_EQ(ran->output, "keys in order\n");
}

}  // namespace
}  // namespace trelm::leakcheck
