/*
 * Compares the claimed protection and the user's intent with an observation and lists where they
 * disagree. Diverge runs its rules in a fixed order and hands each hit to a Divergences collector,
 * which drops an item already named, not applicable or explained by a hold, and appends the reason
 * when reading the item failed. The order of the rules decides which note an item gets.
 */
#include "observe/diverge.h"

#include <fmt/format.h>

#include <map>
#include <set>

namespace trelm::observe {
namespace {

// The items a maintenance hold explains: the Core may be stopped on purpose.
constexpr std::string_view kHeldExplains[] = {kItemCoreSocket};

constexpr std::string_view kUnobservable = "该项无法观测";

class Divergences {
 public:
  Divergences(const ObservedState& observed, bool held) : observed_(observed) {
    // try_emplace keeps the first error of an item and ignores later ones.
    for (const ObserveError& error : observed.Errors) reasons_.try_emplace(error.Item, error.Err);
    // Covered before the first Add, so a hold silences these items in the closing pass over the
    // errors as well as in their own rule.
    if (held) covered_.insert(std::begin(kHeldExplains), std::end(kHeldExplains));
  }

  void Add(std::string_view field, std::string_view believed, Tristate observed, std::string_view note) {
    const std::string item(field);
    if (covered_.contains(item) || IsNotApplicable(observed_, item)) return;
    covered_.insert(item);
    std::string text(note);
    // The reason is added whatever the observed value: a Core socket that refused is false, not
    // unknown, and still shows its error.
    if (auto reason = reasons_.find(item); reason != reasons_.end()) {
      text = fmt::format("{}(该项无法观测:{})", text, reason->second);
    }
    list_.push_back({.Field = item, .Believed = std::string(believed),
                     .Observed = std::string(tristate::String(observed)), .Note = std::move(text)});
  }

  // Moves the list out, so it is the last call on the collector.
  std::vector<Divergence> Take() { return std::move(list_); }

 private:
  // Held by reference: the observation must outlive the collector.
  const ObservedState& observed_;
  std::map<std::string, std::string> reasons_;  // the first error of each item
  std::set<std::string> covered_;
  std::vector<Divergence> list_;
};

}  // namespace

std::vector<Divergence> Diverge(const Intent& intent, const ObservedState& observed, const Believed& believed) {
  // Measured against the time of the observation, not the present; the strict comparison ends a
  // hold at its very expiry time.
  const bool held = intent.Hold.has_value() && intent.Hold->ExpiresAt > observed.ObservedAt;
  Divergences found(observed, held);
  const bool claimed = believed.Protection == "protected";
  // Unknown contradicts a claim of protection just as False does. The rules on intent and on
  // "blocked" ask for a definite value instead, so a fact that could not be read does not trigger
  // them.
  if (claimed && observed.CaptureOK != Tristate::True) {
    found.Add(kItemCapture, "protected", observed.CaptureOK,
              "保护状态声称已保护,但未观测到流量被劫持进 trelm 的 TUN");
  }
  if (claimed && observed.DNSManaged != Tristate::True) {
    found.Add(kItemDNS, "protected", observed.DNSManaged, "保护状态声称已保护,但未观测到系统 DNS 由 trelm 接管");
  }
  if (claimed && observed.TunnelHealthy != Tristate::True) {
    found.Add(kItemTunnel, "protected", observed.TunnelHealthy, "保护状态声称已保护,但未观测到隧道健康");
  }
  if (intent.Desired == "off" && !held && observed.BarrierPresent == Tristate::True) {
    found.Add(kItemBarrier, "off", Tristate::True,
              "意图是关闭,但内核里仍有 trelm 装的阻断路由;它们会让整机断网且不随 trelm 退出而消失");
  }
  if (intent.Desired == "off" && !held && observed.DNSManaged == Tristate::True) {
    found.Add(kItemDNS, "off", Tristate::True, "意图是关闭,但系统 DNS 仍指向 trelm;若 trelm 已退出,域名解析会全部失败");
  }
  if (intent.Desired == "on" && observed.DirectEgressOK == Tristate::False) {
    found.Add(kItemDirectEgress, "on", Tristate::False,
              "意图是保护,但 trelm 自己的直连出不去:每一条 direct rule(用户规则 / china "
              "列表)都会失败,而隧道看起来一切正常");
  }
  if (believed.Protection == "blocked" && observed.BarrierPresent == Tristate::False) {
    found.Add(kItemBarrier, "blocked", Tristate::False,
              "保护状态声称被屏障阻断,但内核里没有 trelm 的阻断路由;这份 blocked 多半是一次更早的恢复留下的陈旧结局");
  }
  if (intent.Desired == "on" && observed.CoreSocket == Tristate::False) {
    found.Add(kItemCoreSocket, "on", Tristate::False, "意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑");
  }
  // Runs last, so that an item a rule has named keeps that rule's fuller note; only read failures
  // nobody has reported yet gain a row here.
  for (const ObserveError& error : observed.Errors) {
    found.Add(error.Item, believed.Protection, Tristate::Unknown, kUnobservable);
  }
  return found.Take();
}

base::json::Object ToJson(const Divergence& divergence) {
  base::json::Object object;
  object.Add("field", divergence.Field);
  object.Add("believed", divergence.Believed);
  object.Add("observed", divergence.Observed);
  object.Add("note", divergence.Note);
  return object;
}

}  // namespace trelm::observe
