/*
 * Pins the status document's exact JSON text and the helpers around it. Writer tests fill a
 * Status, encode it and compare the bytes, because clients depend on key order, omitted keys and
 * time texts, not just on the values. One full document is also parsed back, so writer and reader
 * must agree on every field it sets. The other tests cover lenient reading, redaction of recovery
 * records, the phase and desired-state sets, and what a cloned reconcile report shares with its
 * source. They keep no common state and can run in any order.
 */
#include "guardianapi/status.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json_writer.h"

namespace trelm::guardianapi {
namespace {

using namespace std::chrono_literals;

// An EXPECT is used since ASSERT macros need a function returning void. If encoding fails, the
// empty string is returned and the caller's comparison fails too, instead of reading a missing
// value.
std::string Encode(const Status& status) {
  auto bytes = MarshalJSON(status);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// The offset is in seconds east of UTC and changes only how the instant is written: 1797298000
// with 8 * 3600 reads 09:26:40+08:00, which is 01:26:40Z. The cast is needed because the clock's
// tick may be coarser than a nanosecond, and such a conversion is not implicit.
base::ZonedTime At(std::int64_t unix_seconds, std::chrono::nanoseconds extra, int offset) {
  return {base::TimePoint(std::chrono::seconds(unix_seconds)) +
              std::chrono::duration_cast<base::TimePoint::duration>(extra),
          offset};
}

TEST(StatusDocumentTest, NewGuardianWritesEveryAlwaysPresentKeyInOrder) {
  // Shows which empty values still reach the wire. An empty network_generation, zero times and a
  // false dns_managed are written, and an empty capability list becomes null, while core_pid,
  // display and last_error vanish when zero or empty. The unset DNS state comes out as "unknown".
  EXPECT_EQ(Encode(Status{}),
            R"({"schema_version":1,"status_generation":0,"desired":"off","phase":"idle",)"
            R"("protection_state":"off","network_generation":"","recovery":{"recovery_id":"",)"
            R"("state":"idle","stage":"idle","reason":"","attempt":0,)"
            R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
            R"("dns_state":"unknown","dns_managed":false,"capabilities":null})");
}

TEST(StatusDocumentTest, FullDocumentKeepsOrderOmissionsEscapesAndZones) {
  Status s;
  // The largest 64-bit unsigned value: passing it through a signed integer or a double on either
  // side would change it and break the round trip.
  s.StatusGeneration = 18446744073709551615ULL;
  s.Desired = "on";
  s.DesiredChangedBy = "owner";
  s.DesiredChangedAt = "2026-12-15T01:46:16Z";
  s.Phase = "committed";
  s.CorePID = 4242;
  s.CoreVersion = "v0.5.21";
  s.ProtectionState = "protected";
  s.Display = "protected";
  s.NetworkGeneration = "net:7";
  // Generation, LastErrorCode and Detail stay empty, so their keys must be absent below. The half
  // second must be written as .5 without trailing zeros, and the two times carry different offsets
  // to show that each keeps its own.
  s.Recovery = {.RecoveryID = "r1",
                .State = "succeeded",
                .Stage = "succeeded",
                .Reason = "manual",
                .Attempt = 2,
                .StartedAt = At(1797298000, 500ms, 8 * 3600),
                .UpdatedAt = At(1797298001, 0ns, 0)};
  s.LastError = "core_start_failed";
  s.DNSState = "not_needed";
  s.DNSServers = {"198.18.0.2"};
  s.Capabilities = {};
  s.Core = CoreRuntime{.Reachable = true,
                       .LatencyMS = 12,
                       .RuleHits = {{.Kind = "proxy", .Rule = "a<b>&c", .Attempts = 0}},
                       .BypassingAppDetails = {{.Name = "App", .Connections = 1, .UID = 0}}};
  auto execution = std::make_shared<const ReconcileExecution>(
      ReconcileExecution{.Action = "start_core", .Outcome = "skipped", .Error = "mutation_busy"});
  s.Reconcile =
      ReconcileReport{.At = At(1797298002, 0ns, 0),
                      .Actions = {"start_core"},
                      .CoreScan = {.Measured = false, .Cores = 0, .Reason = "scan_failed"},
                      .Executed = execution};
  s.MaintenanceHold =
      MaintenanceHoldStatus{.Reason = "update", .ExpiresAt = At(1797298900, 0ns, 0)};
  // Only the start time is set, so server and cause must be left out here, whereas the empty cause
  // of the auto switch below is still written as "".
  s.TunnelDownInfo = TunnelDown{.Since = "2026-12-15T01:46:16Z"};
  s.LastAutoSwitch =
      AutoSwitchEvent{.At = "2026-12-15T01:46:16Z", .From = "a", .To = "b", .Cause = ""};
  // A nonzero value makes the check meaningful: it must not appear in the JSON, and the parsed
  // copy must hold 0.
  s.LastErrorGeneration = 9;

  EXPECT_EQ(
      Encode(s),
      R"({"schema_version":1,"status_generation":18446744073709551615,"desired":"on",)"
      R"("desired_changed_by":"owner","desired_changed_at":"2026-12-15T01:46:16Z",)"
      R"("phase":"committed","core_pid":4242,"core_version":"v0.5.21",)"
      R"("protection_state":"protected","display":"protected","network_generation":"net:7",)"
      R"("recovery":{"recovery_id":"r1","state":"succeeded","stage":"succeeded",)"
      R"("reason":"manual","attempt":2,"started_at":"2026-12-15T09:26:40.5+08:00",)"
      R"("updated_at":"2026-12-15T01:26:41Z"},"last_error":"core_start_failed",)"
      R"("dns_state":"not_needed","dns_managed":false,"dns_servers":["198.18.0.2"],)"
      R"("core":{"reachable":true,"tunnel_healthy":false,"routes_installed":false,)"
      R"("dns_listening":false,"udp_required":false,"udp_ready":false,"latency_ms":12,)"
      R"("rule_hits":[{"kind":"proxy","rule":"a\u003cb\u003e\u0026c","attempts":0}],)"
      R"("bypassing_app_details":[{"name":"App","connections":1,"uid":0}]},)"
      R"("capabilities":null,"reconcile":{"at":"2026-12-15T01:26:42Z",)"
      R"("actions":["start_core"],"unchanged_rounds":0,"core_scan":{"measured":false,)"
      R"("cores":0,"reason":"scan_failed"},"executed":{"action":"start_core",)"
      R"("outcome":"skipped","error":"mutation_busy"}},"maintenance_hold":{"reason":"update",)"
      R"("expires_at":"2026-12-15T01:41:40Z"},"tunnel_down":{"since":"2026-12-15T01:46:16Z"},)"
      R"("last_auto_switch":{"at":"2026-12-15T01:46:16Z","from":"a","to":"b","cause":""}})");

  // The parsed report owns a newly made execution record, so the equality below holds only if
  // reports compare the records' contents and not their pointers.
  auto back = ParseStatus(Encode(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  Status expected = s;
  expected.LastErrorGeneration = 0;  // never on the wire
  EXPECT_EQ(*back, expected);
}

TEST(StatusDocumentTest, UnreachableCoreKeepsOnlyItsAlwaysWrittenKeys) {
  Status s;
  s.Core = CoreRuntime{};
  const std::string bytes = Encode(s);
  // The closing brace right after latency_ms is part of the searched text, so an extra key at the
  // end of the core object would fail the test.
  EXPECT_NE(bytes.find(R"("core":{"reachable":false,"tunnel_healthy":false,)"
                       R"("routes_installed":false,"dns_listening":false,"udp_required":false,)"
                       R"("udp_ready":false,"latency_ms":0},)"),
            std::string::npos)
      << bytes;
}

TEST(StatusDocumentTest, DNSStateOutsideTheFourIsWrittenUnknown) {
  // Matching is exact, so "Managed" with a capital falls back to "unknown" just as an empty or
  // unfamiliar value does.
  for (const auto& [state, written] :
       std::vector<std::pair<std::string, std::string>>{{"", "unknown"},
                                                        {"Managed", "unknown"},
                                                        {"weird", "unknown"},
                                                        {"managed", "managed"},
                                                        {"unmanaged", "unmanaged"},
                                                        {"not_needed", "not_needed"}}) {
    Status s;
    s.DNSState = state;
    // Both quotes around the value are searched for, so "unmanaged" cannot pass for "managed".
    EXPECT_NE(Encode(s).find(R"("dns_state":")" + written + R"(")"), std::string::npos) << state;
  }
}

TEST(StatusDocumentTest, ReaderTakesMissingKeysAsEmptyAndIgnoresUnknownOnes) {
  // Missing keys must not fall back to the struct's own defaults: the schema version reads 0 and
  // not 1, and the phase reads "" and not "idle". A client can thus tell an absent value from a
  // published one.
  auto s = ParseStatus(R"({"desired":"on","future_key":{"x":1},"capabilities":[]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Desired, "on");
  EXPECT_EQ(s->SchemaVersion, 0);
  EXPECT_EQ(s->Phase, "");
  EXPECT_EQ(s->Recovery.State, "");
  EXPECT_FALSE(s->Core.has_value());

  // Leniency ends at types and syntax: a number in quotes is refused, not converted, and so is
  // text after the closing brace.
  EXPECT_FALSE(ParseStatus(R"({"core_pid":"12"})").has_value());
  EXPECT_FALSE(ParseStatus(R"({} x)").has_value());
}

TEST(RecoveryRedactionTest, KeepsOnlyPublishedCodesAndNeverTheDetail) {
  struct Case {
    std::string state, code, want_code;
  };
  // The fallback code depends on the state: an unpublished code turns into "recovery_failed" only
  // for a failed recovery and is simply cleared for a running one. A published code survives in
  // any state tried here, even "succeeded".
  for (const auto& c :
       std::vector<Case>{{"failed", "internal_oops", "recovery_failed"},
                         {"failed", "", "recovery_failed"},
                         {"running", "internal_oops", ""},
                         {"failed", "dns_takeover_failed", "dns_takeover_failed"},
                         {"succeeded", "underlay_rebind_failed", "underlay_rebind_failed"}}) {
    RecoverySnapshot s{.RecoveryID = "r",
                       .State = c.state,
                       .LastErrorCode = c.code,
                       .Detail = "/private/path: secret"};
    const RecoverySnapshot redacted = RedactRecoverySnapshot(s);
    EXPECT_EQ(redacted.LastErrorCode, c.want_code) << c.state << " " << c.code;
    EXPECT_EQ(redacted.Detail, "");
    EXPECT_EQ(redacted.RecoveryID, "r");
  }
}

TEST(StatusEnumerationsTest, PhasesAndDesiredStates) {
  for (std::string_view p : {"idle", "prepared", "barrier_active", "activating", "committed",
                             "rolling_back", "rolled_back", "needs_attention"}) {
    EXPECT_TRUE(ValidPhase(p)) << p;
  }
  // Case and a trailing space count, and "protected" is a protection state, not a phase.
  for (std::string_view p : {"", "Idle", "committed ", "protected"}) EXPECT_FALSE(ValidPhase(p));
  EXPECT_TRUE(TerminalPhase("committed"));
  EXPECT_TRUE(TerminalPhase("rolled_back"));
  EXPECT_TRUE(TerminalPhase("needs_attention"));
  EXPECT_FALSE(TerminalPhase("activating"));
  EXPECT_FALSE(TerminalPhase("bogus"));
  // With idle and the three terminal phases above, these four make up all eight phases. The
  // comparison also fixes their order.
  EXPECT_EQ(UpdatingPhases(), (std::vector<std::string_view>{"prepared", "barrier_active",
                                                             "activating", "rolling_back"}));
  EXPECT_TRUE(ValidDesiredState("on"));
  EXPECT_FALSE(ValidDesiredState("On"));
  EXPECT_FALSE(ValidDesiredState(""));
}

TEST(ReconcileCloneTest, CopyKeepsItsOwnListsAndSharesTheExecution) {
  std::optional<ReconcileReport> source =
      ReconcileReport{.Actions = {"start_core"},
                      .Unobservable = {"dns"},
                      .Executed = std::make_shared<const ReconcileExecution>(
                          ReconcileExecution{.Action = "start_core", .Outcome = "ok"})};
  auto copy = Clone(source);
  // One list is edited in place and the other grown after cloning, so storage shared with the
  // source would show up in the copy.
  source->Actions[0] = "restore_dns";
  source->Unobservable.push_back("routes");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Actions, std::vector<std::string>{"start_core"});
  EXPECT_EQ(copy->Unobservable, std::vector<std::string>{"dns"});
  // Compares the pointers, since equal contents would also be true of a duplicated record.
  EXPECT_EQ(copy->Executed.get(), source->Executed.get());
  EXPECT_FALSE(Clone(std::nullopt).has_value());
}

}  // namespace
}  // namespace trelm::guardianapi
