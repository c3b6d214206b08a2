/*
 * Checks the client's readers against documents that the Guardian's own writer produces. Guardian
 * values are built in code, Written turns them into JSON, and the reader under test turns that
 * JSON into client structs, which are compared with expected values. For the rule-by-rule tables,
 * Mutated parses the full document, lets one table entry edit the tree and prints it again, so a
 * case differs from the full document only by its own edit. Short literal texts cover what such an
 * edit cannot express, such as trailing characters or input that breaks off.
 */
#include "core/client/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "guardianapi/status.h"

namespace trelm::menu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A failed write is recorded by the non-fatal EXPECT_TRUE, since ASSERT macros need a function
// returning void. The caller then gets empty text, which is no JSON document, so the reader's
// check fails too instead of the test dereferencing a missing value.
std::string Written(const guardianapi::Status& status) {
  auto bytes = guardianapi::MarshalJSON(status);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// The offset is in seconds east of UTC and changes only how the instant is written: 1797298000 is
// 01:26:40Z, and with 8 * 3600 the same instant reads 09:26:40+08:00.
base::ZonedTime At(std::int64_t unix_seconds, int offset = 0) {
  return {base::TimePoint(std::chrono::seconds(unix_seconds)), offset};
}

// The fullest document the Guardian writes: every key it has, core facts in every list.
guardianapi::Status FullGuardianStatus() {
  guardianapi::Status s;
  // The largest unsigned 64-bit value, which a signed field could not hold; it proves that the
  // generation is read as unsigned without loss.
  s.StatusGeneration = 18446744073709551615ULL;
  s.Desired = "on";
  // GuardianStatus has no field for who changed the desired state or when, nor for the core's
  // process number or the network generation. These keys are in the document to show that the
  // reader passes over them.
  s.DesiredChangedBy = "owner";
  s.DesiredChangedAt = "2026-12-15T01:46:16Z";
  s.Phase = "committed";
  s.CorePID = 4242;
  s.CoreVersion = "v0.5.21";
  s.ProtectionState = "protected";
  s.Display = "protected";
  s.NetworkGeneration = "net:7";
  // Detail is left unset on purpose: the tests expect it to be absent after reading, while
  // Generation and LastErrorCode, which are set, must be present. The two time stamps use
  // different offsets to cover both written forms.
  s.Recovery = {.RecoveryID = "r1",
                .State = "succeeded",
                .Stage = "succeeded",
                .Reason = "manual",
                .Generation = "g2",
                .LastErrorCode = "underlay_rebind_failed",
                .Attempt = 2,
                .StartedAt = At(1797298000, 8 * 3600),
                .UpdatedAt = At(1797298001)};
  s.LastError = "core_start_failed";
  s.GuardianVersion = "v0.5.21";
  // Differs from the core and guardian versions, so a reader that filled this field from either of
  // those keys would fail the full comparison.
  s.RuntimeVersion = "v0.5.20";
  s.DNSState = "managed";
  s.DNSManaged = true;
  s.DNSService = "Wi-Fi";
  s.DNSServers = {"198.18.0.2"};
  s.Capabilities = {"status_watch", "maintenance_hold"};
  // UDPRequired has no counterpart in the client's CoreRuntime and must be ignored. The rule text
  // a<b>&c has to come back character for character, however the writer chooses to escape it.
  s.Core = guardianapi::CoreRuntime{
      .Reachable = true,
      .TunnelHealthy = true,
      .UDPRequired = true,
      .LatencyMS = 12,
      .LatencyRecentMS = {11, 12, 13},
      .ProxyConns = 4,
      .DirectConns = 3,
      .RuleHits = {{.Kind = "proxy", .Rule = "a<b>&c", .Attempts = 2, .Total = 5}},
      .RuleHistoryUsable = true,
      .BytesUp = 1000,
      .BytesDown = 2000,
      .Server = "tokyo",
      .Transport = "vless",
      .UDPMode = "native",
      .UDPTransport = "hysteria2",
      .DNSUpstream = "1.1.1.1",
      .FailingRules = {{.Kind = "direct", .Rule = "example.com", .Attempts = 3, .Failures = 2}},
      .BypassingApps = {"Zoom"},
      .SettlingConnections = 1,
      .BypassingAppDetails = {{.Name = "Zoom", .Bundle = "us.zoom", .Connections = 2,
                               .OutsideSince = 1797298000, .UID = 501}}};
  s.Reconcile = guardianapi::ReconcileReport{.At = At(1797298002), .Actions = {"start_core"}};
  // The expiry lies 900 seconds after the recovery's start, so it is expected as the text
  // 2026-12-15T01:41:40Z; the client keeps it as text and does not parse it here.
  s.MaintenanceHold = guardianapi::MaintenanceHoldStatus{.Reason = "upgrade", .ExpiresAt = At(1797298900)};
  s.TunnelDownInfo = guardianapi::TunnelDown{.Since = "2026-12-15T01:46:16Z", .Server = "tokyo",
                                             .Cause = "handshake", .FleetAdmin = "ops"};
  // Cause is not set, yet the full comparison expects it as present, empty text. An empty value
  // and an absent one are different results for the reader.
  s.LastAutoSwitch = guardianapi::AutoSwitchEvent{.At = "2026-12-15T01:46:16Z", .From = "a", .To = "b"};
  return s;
}

TEST(GuardianStatusReadTest, NewGuardiansDocumentReadsWithItsAbsences) {
  const std::string document = Written(guardianapi::Status{});
  const auto status = readGuardianStatus(document);
  ASSERT_TRUE(status.has_value()) << status.error().message() << "\n" << document;
  EXPECT_EQ(status->desired, "off");
  EXPECT_EQ(status->phase, "idle");
  EXPECT_EQ(status->protectionState, "off");
  // Even a fresh document carries a recovery object, and its unset start time arrives as the
  // year-one stamp rather than as an absence. Code that shows the time has to expect that text.
  ASSERT_TRUE(status->recovery.has_value());
  EXPECT_EQ(status->recovery->state, "idle");
  EXPECT_EQ(status->recovery->reason, "");
  EXPECT_EQ(status->recovery->startedAt, "0001-01-01T00:00:00Z");
  EXPECT_FALSE(status->recovery->generation.has_value());
  // Comparing an optional with a plain value also proves presence, because an empty optional
  // equals no value. For dnsManaged this tells a written false from a missing key, which
  // EXPECT_FALSE on the optional could not do.
  EXPECT_EQ(status->dnsState, "unknown");
  EXPECT_EQ(status->dnsManaged, false);
  EXPECT_EQ(status->statusGeneration, 0u);
  // "capabilities": null is written for an empty list, and null is missing.
  EXPECT_FALSE(status->capabilities.has_value());
  EXPECT_FALSE(status->dnsServers.has_value());
  EXPECT_FALSE(status->core.has_value());
  // With the list absent the query answers false, so callers may ask for a capability without
  // first checking that the list is there.
  EXPECT_FALSE(status->hasCapability("status_watch"));
}

TEST(GuardianStatusReadTest, FullGuardianDocumentReadsEveryField) {
  const std::string document = Written(FullGuardianStatus());
  const auto status = readGuardianStatus(document);
  ASSERT_TRUE(status.has_value()) << status.error().message() << "\n" << document;

  // Designated initializers must follow the declaration order in status.h. A field left out here
  // keeps its default, so the comparison fails if the document supplies a different value. When a
  // field is added to the client struct, set it both here and in FullGuardianStatus; left out of
  // both, it would compare equal and go untested.
  GuardianStatus want{
      .desired = "on",
      .phase = "committed",
      .protectionState = "protected",
      .display = "protected",
      .lastError = "core_start_failed",
      .recovery = RecoverySnapshot{.recoveryID = "r1",
                                   .state = "succeeded",
                                   .stage = "succeeded",
                                   .reason = "manual",
                                   .generation = "g2",
                                   .lastErrorCode = "underlay_rebind_failed",
                                   .attempt = 2,
                                   .startedAt = "2026-12-15T09:26:40+08:00",
                                   .updatedAt = "2026-12-15T01:26:41Z"},
      .dnsState = "managed",
      .dnsManaged = true,
      .dnsService = "Wi-Fi",
      .dnsServers = std::vector<std::string>{"198.18.0.2"},
      .coreVersion = "v0.5.21",
      .guardianVersion = "v0.5.21",
      .runtimeVersion = "v0.5.20",
      .core = CoreRuntime{.reachable = true,
                          .tunnelHealthy = true,
                          .latencyMS = 12,
                          .server = "tokyo",
                          .transport = "vless",
                          .udpMode = "native",
                          .udpTransport = "hysteria2",
                          .dnsUpstream = "1.1.1.1",
                          .failingRules = {{.kind = RuleKind::direct,
                                            .rule = "example.com",
                                            .attempts = 3,
                                            .failures = 2}},
                          .bypassingApps = {"Zoom"},
                          .settlingConnections = 1,
                          .bypassingAppDetails = {{.name = "Zoom",
                                                   .bundle = "us.zoom",
                                                   .connections = 2,
                                                   .outsideSince = 1797298000,
                                                   .uid = 501}},
                          .latencyRecentMS = {11, 12, 13},
                          .proxyConns = 4,
                          .directConns = 3,
                          .ruleHits = {{.kind = "proxy", .rule = "a<b>&c", .attempts = 2, .total = 5}},
                          .ruleHistoryUsable = true,
                          .bytesUp = 1000,
                          .bytesDown = 2000},
      .capabilities = std::vector<std::string>{"status_watch", "maintenance_hold"},
      .maintenanceHold = MaintenanceHold{.reason = "upgrade", .expiresAt = "2026-12-15T01:41:40Z"},
      .statusGeneration = 18446744073709551615ULL,
      .tunnelDown = TunnelDown{.since = "2026-12-15T01:46:16Z",
                               .server = "tokyo",
                               .cause = "handshake",
                               .fleetAdmin = "ops"},
      .lastAutoSwitch = AutoSwitchEvent{.at = "2026-12-15T01:46:16Z", .from = "a", .to = "b", .cause = ""},
  };
  // The defaulted operator== compares the structs member by member, nested records and lists
  // included, so one line covers the whole document.
  EXPECT_EQ(*status, want);
  EXPECT_TRUE(status->hasCapability("maintenance_hold"));
}

TEST(GuardianStatusReadTest, UnreachableCoreReadsWithDefaults) {
  guardianapi::Status s;
  // A core that is present but holds only default values must stay distinct from no core at all:
  // reachable arrives as a real false and latency as a real 0, while the unset server is absent.
  s.Core = guardianapi::CoreRuntime{};
  const auto status = readGuardianStatus(Written(s));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(status->core.has_value());
  EXPECT_EQ(status->core->reachable, false);
  EXPECT_EQ(status->core->latencyMS, 0);
  EXPECT_TRUE(status->core->failingRules.empty());
  EXPECT_FALSE(status->core->server.has_value());
}

// The full document changed by `change`.
std::string Mutated(const std::function<void(json&)>& change) {
  // The parsed tree is separate for each call, so edits never add up between cases. Printing it
  // may reorder the keys compared with the writer's text, which does not matter because fields are
  // looked up by name.
  json tree = json::parse(Written(FullGuardianStatus()));
  change(tree);
  return tree.dump();
}

// The name serves only the failure message; the change edits the parsed tree in place and may
// replace the root itself, as the last entry of the table below does.
struct Mutation {
  std::string name;
  std::function<void(json&)> change;
};

TEST(GuardianStatusReadTest, EveryMutationThatBreaksARuleMakesTheWholeDocumentUnreadable) {
  // The edits cover missing and null required keys, wrong types at each depth, and numbers that do
  // not fit: 9223372036854775808 is one more than a signed 64-bit field can hold, and -1 is
  // refused for the unsigned generation. A failing rule's kind must be one of the RuleKind texts,
  // so user_proxy is refused there although a rule hit may carry it.
  const std::vector<Mutation> unreadable{
      {"desired missing", [](json& d) { d.erase("desired"); }},
      {"desired null", [](json& d) { d["desired"] = nullptr; }},
      {"phase missing", [](json& d) { d.erase("phase"); }},
      {"protection_state missing", [](json& d) { d.erase("protection_state"); }},
      {"protection_state a number", [](json& d) { d["protection_state"] = 1; }},
      {"display a truth value", [](json& d) { d["display"] = true; }},
      {"status_generation -1", [](json& d) { d["status_generation"] = -1; }},
      {"status_generation a fraction", [](json& d) { d["status_generation"] = 1.5; }},
      {"dns_managed text", [](json& d) { d["dns_managed"] = "true"; }},
      {"dns_servers text", [](json& d) { d["dns_servers"] = "1.1.1.1"; }},
      {"dns_servers with a null", [](json& d) { d["dns_servers"] = json::array({"a", nullptr}); }},
      {"capabilities with a number", [](json& d) { d["capabilities"] = json::array({1}); }},
      {"core a list", [](json& d) { d["core"] = json::array(); }},
      {"core.latency_ms text", [](json& d) { d["core"]["latency_ms"] = "12"; }},
      {"core.reachable text", [](json& d) { d["core"]["reachable"] = "yes"; }},
      {"core.server a number", [](json& d) { d["core"]["server"] = 7; }},
      {"core.latency_recent_ms with text", [](json& d) { d["core"]["latency_recent_ms"] = json::array({1, "2"}); }},
      {"core.bytes_up beyond 64 bits",
       [](json& d) { d["core"]["bytes_up"] = 9223372036854775808ULL; }},
      {"core.settling_connections a fraction", [](json& d) { d["core"]["settling_connections"] = 0.5; }},
      {"core.rule_history_usable a number", [](json& d) { d["core"]["rule_history_usable"] = 1; }},
      {"core.failing_rules an object", [](json& d) { d["core"]["failing_rules"] = json::object(); }},
      {"core.failing_rules kind user_proxy",
       [](json& d) { d["core"]["failing_rules"][0]["kind"] = "user_proxy"; }},
      {"core.failing_rules without failures",
       [](json& d) { d["core"]["failing_rules"][0].erase("failures"); }},
      {"core.failing_rules element null",
       [](json& d) { d["core"]["failing_rules"] = json::array({nullptr}); }},
      {"core.rule_hits without attempts", [](json& d) { d["core"]["rule_hits"][0].erase("attempts"); }},
      {"core.rule_hits attempts null", [](json& d) { d["core"]["rule_hits"][0]["attempts"] = nullptr; }},
      {"core.rule_hits total text", [](json& d) { d["core"]["rule_hits"][0]["total"] = "5"; }},
      {"core.bypassing_app_details uid text",
       [](json& d) { d["core"]["bypassing_app_details"][0]["uid"] = "501"; }},
      {"core.bypassing_apps with a number",
       [](json& d) { d["core"]["bypassing_apps"] = json::array({"Zoom", 3}); }},
      {"recovery without reason", [](json& d) { d["recovery"].erase("reason"); }},
      {"recovery attempt text", [](json& d) { d["recovery"]["attempt"] = "2"; }},
      {"recovery text", [](json& d) { d["recovery"] = "idle"; }},
      {"maintenance_hold text", [](json& d) { d["maintenance_hold"] = "upgrade"; }},
      {"maintenance_hold.expires_at a number", [](json& d) { d["maintenance_hold"]["expires_at"] = 5; }},
      {"tunnel_down.since a number", [](json& d) { d["tunnel_down"]["since"] = 5; }},
      {"last_auto_switch.to a list", [](json& d) { d["last_auto_switch"]["to"] = json::array(); }},
      {"a list for a document", [](json& d) { d = json::array({d}); }},
  };
  // These refusals mean something only because the unedited document reads, which the
  // full-document test asserts; otherwise a case could be refused for a reason other than its
  // edit. EXPECT keeps the loop going, so one run reports each case that failed.
  for (const auto& m : unreadable) {
    const std::string document = Mutated(m.change);
    EXPECT_FALSE(readGuardianStatus(document).has_value()) << m.name << ": " << document;
  }
}

TEST(GuardianStatusReadTest, MutationsWithinTheRulesStillRead) {
  // Adds to the edit a predicate on the value read, since it is not enough that the document is
  // accepted: the edited field must also hold the right value.
  struct Readable {
    std::string name;
    std::function<void(json&)> change;
    std::function<bool(const GuardianStatus&)> holds;
  };
  const std::vector<Readable> readable{
      {"only the three required keys",
       [](json& d) { d = {{"desired", "on"}, {"phase", "idle"}, {"protection_state", "off"}}; },
       [](const GuardianStatus& s) {
         // Full equality shows that the optional fields are all absent, not merely that the three
         // required texts arrived.
         return s == GuardianStatus{.desired = "on", .phase = "idle", .protectionState = "off"};
       }},
      {"dns_managed null is absent", [](json& d) { d["dns_managed"] = nullptr; },
       [](const GuardianStatus& s) { return !s.dnsManaged.has_value(); }},
      {"core null is no core", [](json& d) { d["core"] = nullptr; },
       [](const GuardianStatus& s) { return !s.core.has_value(); }},
      {"core {} has its defaults", [](json& d) { d["core"] = json::object(); },
       [](const GuardianStatus& s) { return s.core == CoreRuntime{}; }},
      {"core lists null are empty",
       [](json& d) {
         // The last two keys are not lists but take defaults in the same way. The full document
         // has them as 1 and true, so reading 0 and false shows that null leads to the default.
         for (const char* key : {"failing_rules", "bypassing_apps", "bypassing_app_details",
                                 "latency_recent_ms", "rule_hits", "settling_connections",
                                 "rule_history_usable"}) {
           d["core"][key] = nullptr;
         }
       },
       [](const GuardianStatus& s) {
         return s.core->failingRules.empty() && s.core->bypassingApps.empty() &&
                s.core->ruleHits.empty() && s.core->settlingConnections == 0 &&
                !s.core->ruleHistoryUsable;
       }},
      {"failing rule of kind proxy", [](json& d) { d["core"]["failing_rules"][0]["kind"] = "proxy"; },
       [](const GuardianStatus& s) { return s.core->failingRules[0].kind == RuleKind::proxy; }},
      {"rule hit of any kind", [](json& d) { d["core"]["rule_hits"][0]["kind"] = "user_proxy"; },
       [](const GuardianStatus& s) { return s.core->ruleHits[0].kind == "user_proxy"; }},
      {"an empty bypassing app", [](json& d) { d["core"]["bypassing_app_details"] = json::array({json::object()}); },
       [](const GuardianStatus& s) { return s.core->bypassingAppDetails == std::vector<BypassingApp>{{}}; }},
      {"an empty maintenance hold", [](json& d) { d["maintenance_hold"] = json::object(); },
       [](const GuardianStatus& s) { return s.maintenanceHold == MaintenanceHold{}; }},
      {"an empty dns server list stays a list", [](json& d) { d["dns_servers"] = json::array(); },
       [](const GuardianStatus& s) { return s.dnsServers == std::vector<std::string>{}; }},
      {"unknown keys at every level",
       [](json& d) {
         // Unknown keys are placed at the root, in core, in recovery and inside a list element.
         // Their values have mixed types because a key that is not looked up cannot cause a type
         // failure.
         d["schema_version"] = 2;
         d["future"] = {{"x", json::array({1, "a", nullptr})}};
         d["core"]["routes_installed"] = "not even a truth value";
         d["recovery"]["extra"] = json::object();
         d["core"]["failing_rules"][0]["hint"] = 1;
       },
       [](const GuardianStatus& s) { return s.core->failingRules.size() == 1; }},
  };
  for (const auto& r : readable) {
    const std::string document = Mutated(r.change);
    const auto status = readGuardianStatus(document);
    // Fatal, because the next line dereferences the result; the predicate below is non-fatal, so a
    // wrong value in one case does not hide the later ones.
    ASSERT_TRUE(status.has_value()) << r.name << ": " << status.error().message();
    EXPECT_TRUE(r.holds(*status)) << r.name;
  }
  const auto unchanged = readGuardianStatus(Written(FullGuardianStatus()));
  // Here reconcile, which the writer does emit, is replaced by an object of another shape.
  // Equality with the unchanged document shows that neither key influences the value read.
  const auto with_extras = readGuardianStatus(Mutated([](json& d) {
    d["schema_version"] = 2;
    d["reconcile"] = {{"anything", true}};
  }));
  ASSERT_TRUE(unchanged.has_value() && with_extras.has_value());
  EXPECT_EQ(*unchanged, *with_extras);
}

TEST(GuardianStatusReadTest, TextThatIsNotOneJsonObjectIsUnreadable) {
  // One text has a complete, valid object followed by a stray x, so reading must not stop at the
  // closing brace. The last has 100,000 nested lists, which must end in an ordinary failure and
  // not exhaust the stack.
  for (const std::string& text :
       {std::string(""), std::string("null"), std::string("[]"), std::string("\"on\""),
        std::string(R"({"desired":"on","phase":"idle","protection_state":"off"} x)"),
        std::string(R"({"desired":"on",)"), std::string(100'000, '[') + std::string(100'000, ']')}) {
    // Only the first 60 characters are printed, which keeps the 200,000-character case from
    // flooding the log.
    EXPECT_FALSE(readGuardianStatus(text).has_value()) << text.substr(0, 60);
  }
}

TEST(UpdateCheckReadTest, AllFourKeysAreRequired) {
  const auto read = readUpdateCheck(R"({"current":"v1","latest":"v2","available":true,"verified":false,"x":1})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The extra parentheses are needed: the preprocessor would otherwise split the braced
  // initializer at its commas into several macro arguments.
  EXPECT_EQ(*read, (UpdateCheck{.current = "v1", .latest = "v2", .available = true, .verified = false}));
  // Each text breaks one rule: verified is missing, available is text, current is null. None of
  // the three may fall back to a default such as false or empty text.
  for (const char* text : {R"({"current":"v1","latest":"v2","available":true})",
                           R"({"current":"v1","latest":"v2","available":"yes","verified":true})",
                           R"({"current":null,"latest":"v2","available":true,"verified":true})"}) {
    EXPECT_FALSE(readUpdateCheck(text).has_value()) << text;
  }
}

TEST(RecoverySnapshotReadTest, GuardiansOwnSnapshotReads) {
  // Encodes the recovery object alone, as a root document instead of nested under its key in a
  // status.
  auto written = base::json::Encode(guardianapi::ToJson(FullGuardianStatus().Recovery));
  ASSERT_TRUE(written.has_value());
  const auto read = readRecoverySnapshot(*written);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->lastErrorCode, "underlay_rebind_failed");
  EXPECT_FALSE(read->detail.has_value());
  // An identifier and a state are not enough; stage, reason and the other required keys are
  // missing, so no partly filled snapshot is returned.
  EXPECT_FALSE(readRecoverySnapshot(R"({"recovery_id":"r","state":"idle"})").has_value());
}

TEST(RuleKindTest, MembersInOrderWithTheirTexts) {
  // Vector equality checks order as well as content, so reordering the kinds or adding one
  // requires a change here.
  ASSERT_EQ(allRuleKinds(), (std::vector<RuleKind>{RuleKind::direct, RuleKind::proxy}));
  EXPECT_EQ(ruleKindText(RuleKind::direct), "direct");
  EXPECT_EQ(ruleKindText(RuleKind::proxy), "proxy");
}

}  // namespace
}  // namespace trelm::menu
