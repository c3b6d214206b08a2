/*
 * Pins down how the strict request checks, the log renderer, the JSON writers and the lenient
 * readers of the local API behave. The validator tests compare either the normalized copy or the
 * failure, by exact text for addresses and migration and by sentinel identity for update and path
 * recovery. The writer tests send a record through ToJson and the Encode helper and compare the
 * whole string, so key order and left-out keys count as much as values. The reader tests feed
 * partial or mistyped JSON to see what is defaulted, ignored or refused. The tests share no
 * mutable state and can run in any order.
 */
#include "guardianapi/requests.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::guardianapi {
namespace {

// A failed encoding is recorded without ending the test; the caller then compares an empty string,
// which fails as well and points to the record concerned.
std::string Encode(const base::json::Object& object) {
  auto bytes = base::json::Encode(object);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

TEST(UsableIPv4Test, AcceptsUnicastAndLoopbackOnly) {
  EXPECT_EQ(ParseUsableIPv4("127.0.0.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(ParseUsableIPv4("192.168.1.1").value_or(""), "192.168.1.1");
  for (std::string text :
       {"0.0.0.0", "224.0.0.1", "::ffff:192.168.1.1", "fe80::1", "192.168.1", ""}) {
    auto parsed = ParseUsableIPv4(text);
    // Has to stop the test here, because the next line reads an error that a successful result
    // does not have.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), "\"" + text + "\" is not an IPv4 address");
  }
}

TEST(MigrationRequestTest, NormalizesHostEntriesInFirstSeenOrder) {
  auto ok = ValidateMigrationRequest(
      {.Gateway = "192.168.1.1",
       .ServerBypass = {"203.0.113.9/32", "203.0.113.9/32", "2001:db8::1/128"}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Gateway, "192.168.1.1");
  EXPECT_EQ(ok->ServerBypass, (std::vector<std::string>{"203.0.113.9/32", "2001:db8::1/128"}));
}

TEST(MigrationRequestTest, RefusesWithTheFixedTexts) {
  struct Case {
    std::string gateway;
    std::vector<std::string> bypass;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"0.0.0.0",
            {"203.0.113.9/32"},
            "invalid migration gateway: \"0.0.0.0\" is not an IPv4 address"},
           {"192.168.1.1", {}, "migration server bypass required"},
           {"192.168.1.1",
            {"203.0.113.0/24"},
            "migration bypass must be an exact IPv4 /32 or IPv6 /128: \"203.0.113.0/24\""},
           {"192.168.1.1",
            {"203.0.113.9/24"},
            "migration bypass must be an exact IP prefix: \"203.0.113.9/24\""},
           {"192.168.1.1", {"garbage"}, "migration bypass must be an exact IP prefix: \"garbage\""},
           {"192.168.1.1",
            {"::ffff:203.0.113.9/128"},
            "migration bypass must be an exact IPv4 /32 or IPv6 /128: \"::ffff:203.0.113.9/128\""},
           {"192.168.1.1",
            {"2001:db8::1/128"},
            "migration requires at least one IPv4 /32 server bypass"},
           {"192.168.1.1",
            {"0.0.0.0/32"},
            "migration bypass is not a usable server address: \"0.0.0.0/32\""},
           {"192.168.1.1",
            {"203.0.113.9/32", "ff02::1/128"},
            "migration bypass is not a usable server address: \"ff02::1/128\""}}) {
    auto result = ValidateMigrationRequest({.Gateway = c.gateway, .ServerBypass = c.bypass});
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// A request that passes each check, so a test that changes one field knows that this field caused
// the refusal. AppPath stays empty and both ids stay 0, which the validator accepts.
UpdateRequest GoodUpdate() {
  return {.TransactionID = "tx-1",
          .FromVersion = "v0.5.20",
          .ToVersion = "v0.5.21",
          .AssetSHA256 = std::string(64, 'a'),
          .PackagePath = "/var/lib/trelm/staged/trelm.pkg"};
}

TEST(UpdateRequestTest, TrimsAndLowerCasesWhatItAccepts) {
  UpdateRequest r = GoodUpdate();
  // 67 characters with the spaces, 64 without them: the length can only be judged after trimming,
  // and the upper-case digits come back in lower case.
  r.AssetSHA256 = "  " + std::string(64, 'F') + " ";
  r.TransactionID = " tx-1 ";
  // A plus sign is allowed in a version, though the table in the next test shows it refused in a
  // transaction id.
  r.ToVersion = "v0.5.21+build.7";
  auto ok = ValidateUpdateRequest(r);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->AssetSHA256, std::string(64, 'f'));
  EXPECT_EQ(ok->TransactionID, "tx-1");
  EXPECT_EQ(ok->ToVersion, "v0.5.21+build.7");
}

TEST(UpdateRequestTest, RefusesBadMetadataByIdentity) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(UpdateRequest&);
  };
  // Each entry spoils one field. The version made of a single space shows that emptiness is judged
  // after trimming, and the ids with a slash or a leading dot show that an id can't be used to
  // walk out of a directory.
  for (const auto& c : std::vector<Case>{
           {"dot-dot", [](UpdateRequest& r) { r.PackagePath = "/var/lib/../etc/x.pkg"; }},
           {"relative", [](UpdateRequest& r) { r.PackagePath = "staged/x.pkg"; }},
           {"trailing slash", [](UpdateRequest& r) { r.PackagePath = "/var/lib/x/"; }},
           {"double slash", [](UpdateRequest& r) { r.PackagePath = "/var//x.pkg"; }},
           {"empty path", [](UpdateRequest& r) { r.PackagePath = ""; }},
           {"long id", [](UpdateRequest& r) { r.TransactionID = std::string(129, 'a'); }},
           {"plus in id", [](UpdateRequest& r) { r.TransactionID = "tx+1"; }},
           {"slash in id", [](UpdateRequest& r) { r.TransactionID = "tx/1"; }},
           {"parent as id", [](UpdateRequest& r) { r.TransactionID = ".."; }},
           {"id climbing out", [](UpdateRequest& r) { r.TransactionID = "../tx"; }},
           {"space inside a version", [](UpdateRequest& r) { r.ToVersion = "v0.5 .22"; }},
           {"tab inside a version", [](UpdateRequest& r) { r.FromVersion = "v0.5\t.21"; }},
           {"id starts with dot", [](UpdateRequest& r) { r.TransactionID = ".tx"; }},
           {"short digest", [](UpdateRequest& r) { r.AssetSHA256 = std::string(63, 'a'); }},
           {"not hex", [](UpdateRequest& r) { r.AssetSHA256 = std::string(64, 'g'); }},
           {"negative uid", [](UpdateRequest& r) { r.AppUID = -1; }},
           {"negative gid", [](UpdateRequest& r) { r.AppGID = -1; }},
           {"empty version", [](UpdateRequest& r) { r.FromVersion = " "; }}}) {
    // A fresh copy for each case keeps one edit from leaking into the next and hiding a check that
    // no longer works.
    UpdateRequest r = GoodUpdate();
    c.edit(r);
    auto result = ValidateUpdateRequest(r);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(base::Is(result.error(), ErrUpdateMetadataInvalid)) << c.what;
  }
  // The upper bound is inclusive: 128 characters pass here, while the table above has 129 refused.
  UpdateRequest longest = GoodUpdate();
  longest.TransactionID = std::string(128, 'a');
  EXPECT_TRUE(ValidateUpdateRequest(longest).has_value());
}

TEST(RecoveryRequestTest, ReasonAndGeneration) {
  auto ok = ValidateRecoveryRequest("  manual ", " net:1.a-b_c ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Reason, "manual");
  EXPECT_EQ(ok->Generation, "net:1.a-b_c");
  // The generation may be empty, but the reason may not, as the second pair below shows.
  EXPECT_TRUE(ValidateRecoveryRequest("underlay_changed", "").has_value());
  // "Manual" fails because reasons are matched with their case. "-net" fails on its first
  // character only, since a hyphen inside a generation was accepted above.
  for (auto [reason, generation] : std::vector<std::pair<std::string, std::string>>{
           {"Manual", ""}, {"", ""}, {"manual", "-net"}, {"manual", "net/1"}}) {
    auto result = ValidateRecoveryRequest(reason, generation);
    ASSERT_FALSE(result.has_value()) << reason << " " << generation;
    EXPECT_TRUE(base::Is(result.error(), errPathRecoveryInvalid));
    EXPECT_EQ(result.error().message(), "invalid path recovery request");
  }
}

TEST(LogsRenderTest, HeadersLinesAndUnavailableTails) {
  // Counts the callback's runs, to prove that it is called for an unreadable tail and not for a
  // readable or empty one.
  int renderer_calls = 0;
  auto unavailable = [&renderer_calls](std::string_view reason) {
    ++renderer_calls;
    return "(could not read this log: " + std::string(reason) + ")";
  };
  LogsResponse two{.Logs = {{.Name = "guardian", .Path = "/var/log/g.log", .Lines = {"a", "b"}},
                            {.Name = "core", .Path = "/var/log/c.log", .Unavailable = "gone"}}};
  EXPECT_EQ(two.Render("\n", unavailable),
            "==== guardian (/var/log/g.log) ====\na\nb\n\n"
            "==== core (/var/log/c.log) ====\n(could not read this log: gone)\n");
  EXPECT_EQ(renderer_calls, 1);

  // With neither lines nor a reason the header stands alone, and the count stays at 1.
  LogsResponse empty_tail{.Logs = {{.Name = "g", .Path = "/p"}}};
  EXPECT_EQ(empty_tail.Render("\n", unavailable), "==== g (/p) ====\n");
  EXPECT_EQ(renderer_calls, 1);
  EXPECT_EQ(LogsResponse{}.Render("\n", unavailable), "");
}

TEST(LocalAPIRecordsTest, WireFormsKeepOrderAndOmissions) {
  EXPECT_EQ(Encode(ToJson(ServersRequest{.Name = "hk"})), R"({"name":"hk"})");
  // Enabled is false but set, so its key is written: an optional is left out for having no value,
  // not for holding false. The empty name is written too.
  EXPECT_EQ(Encode(ToJson(ServersRequest{.Action = "auto_switch", .Enabled = false})),
            R"({"action":"auto_switch","name":"","enabled":false})");
  // An empty server list goes out as [], unlike the egresses of Settings below, which go out as
  // null. Clients see the difference, so the two must not be made alike.
  EXPECT_EQ(Encode(ToJson(ServerListResponse{.ConfigPath = "/etc/trelm/config.yaml"})),
            R"({"servers":[],"current":"","config_path":"/etc/trelm/config.yaml",)"
            R"("single_server":false})");
  // A probe that is present but blank still writes its two flags, while its zero time and empty
  // error texts are dropped, as is the zero port.
  EXPECT_EQ(Encode(ToJson(ServerEntry{.Name = "a", .Host = "h", .Probe = ProbeReport{}})),
            R"({"name":"a","host":"h","current":false,"probe":{"measured":false,)"
            R"("reachable":false}})");
  EXPECT_EQ(Encode(ToJson(MigrationRequest{.Gateway = "10.0.0.1", .ServerBypass = {"1.2.3.4/32"}})),
            R"({"gateway":"10.0.0.1","server_bypass":["1.2.3.4/32"]})");
  EXPECT_EQ(Encode(ToJson(UpdateResult{.Phase = "committed"})),
            R"({"from_version":"","to_version":"","phase":"committed","core_activated":false,)"
            R"("rolled_back":false,"protection_state":""})");
  EXPECT_EQ(Encode(ToJson(RouterConsolePair{.Code = "012345", .ExpiresIn = 120, .RouterID = "r"})),
            R"({"code":"012345","expires_in":120,"router_id":"r"})");
  EXPECT_EQ(Encode(ToJson(Settings{.UDPMode = "auto", .Changed = true})),
            R"({"udp_mode":"auto","egresses":null,"auto_update":false,"changed":true})");
}

TEST(LocalAPIRecordsTest, ClientReadersAreLenient) {
  auto failure = ParseGuardianFailureBody(R"({"error":"x","extra":1})");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, (GuardianFailureBody{.Error = "x"}));

  auto list = ParseServerListResponse(
      R"({"servers":[{"name":"a","host":"h","current":true,"probe":{"reachable":true}}],)"
      R"("current":"a","fleet_members":3,"new_key":[]})");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->Servers.size(), 1u);
  ASSERT_TRUE(list->Servers[0].Probe.has_value());
  EXPECT_TRUE(list->Servers[0].Probe->Reachable);
  EXPECT_EQ(list->FleetMembers, 3);
  // A key that was not sent stays distinct from one sent as false.
  EXPECT_FALSE(list->AutoSwitch.has_value());

  auto rules = ParseRuleList(R"({"direct":["a.com"],"review":{"findings":[]},"global":false})");
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->ReviewJSON, R"({"findings":[]})");
  // Holds only if the optional has a value, so this also proves that the false was read and not
  // taken as missing.
  EXPECT_EQ(rules->Global, false);

  // Leniency covers missing and unknown keys, not wrong types: a string for a flag, or a number
  // where a log record belongs, fails the whole reply.
  EXPECT_FALSE(ParseServerSwitchResponse(R"({"applied":"yes"})").has_value());
  EXPECT_FALSE(ParseLogsResponse(R"({"logs":[1]})").has_value());
}

TEST(ServerCodeSentenceTest, KnownCodesHaveTheirSentenceOthersNone) {
  EXPECT_EQ(ServerCodeSentence("servers_bad_name").value_or(""),
            "use only letters, digits, dots, underscores or hyphens in the name (at most 32)");
  // A code without a sentence gives no value instead of a generic text, so the caller has to bring
  // its own fallback.
  EXPECT_FALSE(ServerCodeSentence("servers_switch_busy").has_value());
  EXPECT_FALSE(ServerCodeSentence("").has_value());
}

}  // namespace
}  // namespace trelm::guardianapi
