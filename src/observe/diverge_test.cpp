/*
 * Checks the rules of Diverge row by row, in the order they are emitted, against observations made
 * by changing a few facts of a fully protected machine. Rows flattens each Divergence into one
 * line, so field, claim, observed value and note are compared together. Notes are matched in full:
 * a text changed in the rules has to change here too.
 */
#include "observe/diverge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::observe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;

// A fixed instant, so that a hold can be made to expire exactly at the observation or just after
// it.
const base::TimePoint kAt = base::TimePoint(seconds(1'800'000'000));
constexpr std::string_view kSocketErr = "dial unix /var/run/trelm/core.sock: connect: connection refused";

// The baseline that agrees with an intent of "on" and a claim of "protected": each fact is known,
// nothing failed, and no barrier stands.
ObservedState Protected() {
  return {.ObservedAt = kAt, .CaptureInterface = "utun7", .CaptureOK = Tristate::True,
          .BarrierPresent = Tristate::False, .DNSServers = {"127.0.0.1"}, .DNSManaged = Tristate::True,
          .CoreSocket = Tristate::True, .TunnelHealthy = Tristate::True, .DirectEgressOK = Tristate::True,
          .Errors = {}, .NotApplicable = {}};
}

// The Core gone: its runtime read failed for both the capture and the socket.
ObservedState CoreStopped(Tristate dns) {
  ObservedState seen = Protected();
  seen.CaptureOK = Tristate::Unknown;
  seen.CaptureInterface.clear();
  // False rather than unknown, although the read error is listed below; this is how a definite
  // value comes to carry a reason in its note.
  seen.CoreSocket = Tristate::False;
  seen.TunnelHealthy = Tristate::Unknown;
  // Left to the caller: False makes the DNS rule fire under a claim of protection, True keeps it
  // quiet.
  seen.DNSManaged = dns;
  // tunnel_healthy has no entry, so its row ends without a reason even though the fact is unknown.
  seen.Errors = {{"capture_ok", std::string(kSocketErr)}, {"core_socket", std::string(kSocketErr)}};
  return seen;
}

std::vector<std::string> Rows(const std::vector<Divergence>& list) {
  std::vector<std::string> rows;
  for (const Divergence& d : list) rows.push_back(d.Field + " " + d.Believed + " " + d.Observed + " " + d.Note);
  return rows;
}

// The suffix that Add appends to the note of an item with a recorded error.
const std::string kReason = "(该项无法观测:" + std::string(kSocketErr) + ")";

TEST(DivergeTest, AProtectedMachineThatIsProtectedAgrees) {
  EXPECT_THAT(Diverge({.Desired = "on"}, Protected(), {.Protection = "protected"}), IsEmpty());
}

TEST(DivergeTest, AStoppedCoreWhileProtectionIsClaimed) {
  // Four rows in rule order. The two recorded errors add no rows of their own, since the rules
  // have covered both items before the closing pass reaches them.
  EXPECT_THAT(Rows(Diverge({.Desired = "on"}, CoreStopped(Tristate::False), {.Protection = "protected"})),
              ElementsAre("capture_ok protected unknown 保护状态声称已保护,但未观测到流量被劫持进 trelm 的 TUN" + kReason,
                          "dns_managed protected false 保护状态声称已保护,但未观测到系统 DNS 由 trelm 接管",
                          "tunnel_healthy protected unknown 保护状态声称已保护,但未观测到隧道健康",
                          "core_socket on false 意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑" + kReason));

  // A maintenance hold that outlives the observation explains the silent socket, nothing else.
  Intent held{.Desired = "on", .Hold = HoldIntent{.Reason = "update", .ExpiresAt = kAt + seconds(1)}};
  // DNS is managed this time, so its row is gone for that reason, not because of the hold. The
  // socket's error does not bring core_socket back either, as the hold covers it from the start.
  EXPECT_THAT(Rows(Diverge(held, CoreStopped(Tristate::True), {.Protection = "protected"})),
              ElementsAre("capture_ok protected unknown 保护状态声称已保护,但未观测到流量被劫持进 trelm 的 TUN" + kReason,
                          "tunnel_healthy protected unknown 保护状态声称已保护,但未观测到隧道健康"));
  // One that expires at the observation time is no hold.
  held.Hold->ExpiresAt = kAt;
  // Looking at the last row is enough: the Core socket rule is the last one to fire here, and the
  // closing pass adds nothing after it.
  EXPECT_EQ(Rows(Diverge(held, CoreStopped(Tristate::True), {.Protection = "protected"})).back(),
            "core_socket on false 意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑" + kReason);
}

TEST(DivergeTest, WhatProtectionOffLeavesBehind) {
  ObservedState seen = Protected();
  seen.BarrierPresent = Tristate::True;
  seen.DNSManaged = Tristate::True;
  // The claim is not "protected", so the claim rules stay out and only the two leftovers are
  // reported.
  EXPECT_THAT(Rows(Diverge({.Desired = "off"}, seen, {.Protection = "off"})),
              ElementsAre("barrier_present off true 意图是关闭,但内核里仍有 trelm 装的阻断路由;它们会让整机断网且不随 "
                          "trelm 退出而消失",
                          "dns_managed off true 意图是关闭,但系统 DNS 仍指向 trelm;若 trelm 已退出,域名解析会全部失败"));
  Intent held{.Desired = "off", .Hold = HoldIntent{.Reason = "leak test", .ExpiresAt = kAt + seconds(60)}};
  // The hold silences both rules for an intent of "off", and with no recorded errors nothing else
  // can add a row.
  EXPECT_THAT(Diverge(held, seen, {.Protection = "off"}), IsEmpty());
}

TEST(DivergeTest, DirectEgressABlockedClaimWithoutBarrierAndUnobservableItems) {
  ObservedState seen = Protected();
  seen.DirectEgressOK = Tristate::False;
  seen.BarrierPresent = Tristate::False;
  // Egress comes before the barrier because the rules run in that order.
  EXPECT_THAT(Rows(Diverge({.Desired = "on"}, seen, {.Protection = "blocked"})),
              ElementsAre("direct_egress on false 意图是保护,但 trelm 自己的直连出不去:每一条 direct rule(用户规则 / "
                          "china 列表)都会失败,而隧道看起来一切正常",
                          "barrier_present blocked false 保护状态声称被屏障阻断,但内核里没有 trelm "
                          "的阻断路由;这份 blocked 多半是一次更早的恢复留下的陈旧结局"));

  seen.NotApplicable = {"direct_egress"};
  // The barrier row is the one that remains; the egress fact is still False but its item no longer
  // applies.
  EXPECT_EQ(Diverge({.Desired = "on"}, seen, {.Protection = "blocked"}).size(), 1u);

  ObservedState unseen = Protected();
  unseen.BarrierPresent = Tristate::Unknown;
  unseen.Errors = {{"barrier_present", "route: timed out"}, {"barrier_present", "second"}};
  // "starting" triggers no claim rule and an unknown barrier no other, so this row comes from the
  // closing pass. The first error supplies the reason, and the second entry for the same item is
  // dropped as covered.
  EXPECT_THAT(Rows(Diverge({.Desired = "on"}, unseen, {.Protection = "starting"})),
              ElementsAre("barrier_present starting unknown 该项无法观测(该项无法观测:route: timed out)"));
  unseen.NotApplicable = {"barrier_present"};
  // The errors are still listed, but Add turns away an item that is not applicable.
  EXPECT_THAT(Diverge({.Desired = "on"}, unseen, {.Protection = "starting"}), IsEmpty());
}

TEST(DivergeTest, TheJsonKeys) {
  auto text = base::json::Encode(
      base::json::Value(ToJson(Divergence{.Field = "core_socket", .Believed = "on", .Observed = "false", .Note = "n"})));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"field":"core_socket","believed":"on","observed":"false","note":"n"})");
}

}  // namespace
}  // namespace trelm::observe
