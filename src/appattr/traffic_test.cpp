/*
 * Pins down the traffic report through exact JSON for whole reports and field checks for single
 * rows, with Rec building each record at the fixed time kT0. The cases cover port attribution,
 * list limits, and the edges of the window and rate calculations.
 */
#include "appattr/traffic.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::appattr {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// UDP stays false, so the counters for a record are found under {port, false}.
ConnRecord Rec(std::uint16_t port, std::string_view path, std::string owner = "",
               std::string rule = "", std::string dest = "") {
  ConnRecord r;
  r.SrcPort = port;
  r.Path = std::string(path);
  r.Rule = std::move(rule);
  r.Dest = std::move(dest);
  r.At = kT0;
  r.Owner.Name = std::move(owner);
  return r;
}

std::string Json(const Report& report) { return *base::json::Encode(ToJson(report)); }

TEST(Aggregate, NoRecordsGivesThreeEmptyGroups) {
  EXPECT_EQ(Json(Aggregate({})),
            R"({"groups":[{"path":"tunnel","rows":null},{"path":"direct","rows":null},)"
            R"({"path":"blocked","rows":null}]})");
}

// Port 1000 has two records; the newer is unnamed, gets New from Owners and takes all 1100 bytes,
// leaving Old a connection with none.
TEST(Aggregate, PortsCountOnceForTheNewestRecord) {
  AggregateInput in;
  in.Records = {Rec(1000, kPathTunnel, "Old"), Rec(1000, kPathTunnel, ""),
                Rec(2000, kPathDirect, ""), Rec(3000, kPathDirect, "Zed")};
  in.Owners[{1000, false}] = {"New", "/Applications/New.app/Contents/MacOS/new"};
  in.BytesUp[{1000, false}] = 100;
  in.BytesDown[{1000, false}] = 1000;
  in.BytesUp[{3000, false}] = 5;
  EXPECT_EQ(Json(Aggregate(in)),
            R"({"groups":[{"path":"tunnel","rows":[)"
            R"({"app":"New","conns":1,"bytes_up":100,"bytes_down":1000,"exec_path":"/Applications/New.app/Contents/MacOS/new"},)"
            R"({"app":"Old","conns":1,"bytes_up":0,"bytes_down":0}]},)"
            R"({"path":"direct","rows":[{"app":"Zed","conns":1,"bytes_up":5,"bytes_down":0},)"
            R"({"app":"","conns":1,"bytes_up":0,"bytes_down":0}]},{"path":"blocked","rows":null}]})");
}

TEST(Aggregate, RulesDestsAndRates) {
  AggregateInput in;
  for (int i = 0; i < 10; ++i) {
    in.Records.push_back(Rec(static_cast<std::uint16_t>(i + 1), kPathTunnel, "App",
                             "r" + std::to_string(i % 4), "d" + std::to_string(i)));
  }
  // The newest record repeats d9 and has no rule, so it adds a connection but no eleventh
  // destination.
  in.Records.push_back(Rec(11, kPathTunnel, "App", "", "d9"));
  AppRow row = Aggregate(in).Groups[0].Rows.at(0);
  EXPECT_EQ(row.Conns, 11);
  // Newest first, the rules run r1, r0, r3, r2, and the limit of 3 drops r2.
  EXPECT_EQ(row.Rules, (std::vector<std::string>{"r1", "r0", "r3"}));
  EXPECT_EQ(row.Dests.size(), 8u);
  EXPECT_EQ(row.DestsMore, 2);
  EXPECT_FALSE(row.BytesUpRate.has_value());
  in.RatesReady = true;
  in.RateUp[{1, false}] = 2.5;
  row = Aggregate(in).Groups[0].Rows.at(0);
  EXPECT_EQ(row.BytesUpRate, 2.5);
  // No down rate was given, yet RatesReady makes it a present 0.
  EXPECT_EQ(row.BytesDownRate, 0.0);
}

TEST(Traffic, WindowAndRates) {
  ConnRecord r = Rec(1, kPathTunnel);
  EXPECT_TRUE(InWindow(r, kT0 + 60s, 60s));
  EXPECT_FALSE(InWindow(r, kT0 + 60s + 1ns, 60s));
  EXPECT_FALSE(DiffPortRates({}, {}, 0s).has_value());
  const PortKey a{1, false}, b{1, true};
  // The keys share port 1 and differ in UDP, so they must stay separate: a fell, giving 500 / 2,
  // and b rose, giving 200 / 2.
  const auto rates = DiffPortRates({{a, 800}, {b, 100}}, {{a, 500}, {b, 300}}, 2s);
  ASSERT_TRUE(rates);
  EXPECT_EQ(*rates, (PortRates{{a, 250.0}, {b, 100.0}}));
}

}  // namespace
}  // namespace trelm::appattr
