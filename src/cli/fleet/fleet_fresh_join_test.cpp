/*
 * Checks how an enrollment code becomes setup arguments, and in which order a fresh join asks,
 * refuses and acts. CodeMaker builds properly signed and sealed codes whose manifest or credential
 * a test can alter first, which lets the tests reach the refusals behind the signature check.
 * Steps stands in for the live setup, up and join, and records which of them ran, so no test
 * touches the machine.
 */
#include "cli/fleet/fleet_fresh_join.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fleet/seal.h"
#include "trelmlink/code.h"
#include "trelmlink/enrollment.h"

namespace trelm::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kVless[] = "vless://00000000-0000-4000-8000-000000000000@198.51.100.7:443?security=reality&pbk=K&sni=a.example#x";
constexpr char kHy2[] = "hysteria2://placeholder@198.51.100.7:8443?sni=a.example";

// A code as the administrator's Guardian makes it: a manifest signed and sealed for the member.
struct CodeMaker {
  std::string sign_priv = base::Ed25519GenerateKey();
  std::string member_key = std::string(32, 'm');
  fleet::Manifest manifest{.fleet_id = "fleet-1",
                           .member = "alice",
                           .servers = {{.id = "s1", .name = "tokyo", .link = kVless, .udp = kHy2},
                                       {.id = "s2", .name = "osaka", .link = kVless}},
                           .default_id = "s2"};
  trelmlink::Enrollment enrollment{.fleet_id = "fleet-1", .admin = "Ada", .member = "alice",
                                   .cred = {.uuid = "11111111-1111-4111-8111-111111111111", .hy2_password = "shared"}};
  std::string Code() {
    enrollment.sign_pub = base::Ed25519PublicKey(sign_priv);
    enrollment.member_key = member_key;
    enrollment.manifest = fleet::Seal(sign_priv, manifest, member_key).value();
    return trelmlink::EncodeEnrollment(enrollment).value();
  }
};

// The default osaka has no udp link, so the setup arguments have no --udp. The UUID in the main
// link is the one from the enrollment's credential, not the one written in kVless.
TEST(FleetCodeLinks, TheDefaultServerWithTheBestCredential) {
  CodeMaker maker;
  auto osaka = fleetCodeLinks(maker.Code());
  ASSERT_TRUE(osaka) << osaka.error().message();
  EXPECT_EQ(osaka->server, "osaka");
  EXPECT_THAT(osaka->main, HasSubstr("11111111-1111-4111-8111-111111111111@"));
  EXPECT_EQ(osaka->udp, "");
  EXPECT_THAT(freshSetupArgs(*osaka), ElementsAre("trelm", "setup", trelmlink::Encode(osaka->main)));

  // Without a default the first server, tokyo, is chosen, and a device credential takes the place
  // of the shared one in both links. As tokyo has a udp link, --udp and its value now come before
  // the main link.
  maker.manifest.default_id = "";
  maker.enrollment.device_cred = trelmlink::EnrollCredential{.uuid = "22222222-2222-4222-8222-222222222222", .hy2_password = "own"};
  auto tokyo = fleetCodeLinks(maker.Code());
  ASSERT_TRUE(tokyo) << tokyo.error().message();
  EXPECT_EQ(tokyo->server, "tokyo");
  EXPECT_THAT(tokyo->main, HasSubstr("22222222-2222-4222-8222-222222222222@"));
  EXPECT_THAT(tokyo->udp, HasSubstr("own@"));
  EXPECT_THAT(freshSetupArgs(*tokyo),
              ElementsAre("trelm", "setup", "--udp", trelmlink::Encode(tokyo->udp), trelmlink::Encode(tokyo->main)));
}

TEST(FleetCodeLinks, Refusals) {
  {
    CodeMaker other_fleet;
    // The signature is good here; only the fleet id differs from the one in the enrollment.
    other_fleet.manifest.fleet_id = "fleet-2";
    EXPECT_EQ(fleetCodeLinks(other_fleet.Code()).error().message(),
              "the servers in the enrollment code are not signed by its admin");
  }
  {
    CodeMaker nowhere;
    // A default that names no listed server is refused, even though two usable servers are there.
    nowhere.manifest.default_id = "s9";
    EXPECT_EQ(fleetCodeLinks(nowhere.Code()).error().message(), "the enrollment code has no server in it");
  }
  {
    CodeMaker empty;
    empty.manifest.servers.clear();
    empty.manifest.default_id = "";
    EXPECT_EQ(fleetCodeLinks(empty.Code()).error().message(), "the enrollment code has no server in it");
  }
  EXPECT_EQ(fleetCodeLinks(kVless).error().message(), "that is not a trelm fleet enrollment code");
}

// The lambdas from Deps() hold this, so a Steps object must outlive the dependencies made from it.
// All its steps succeed; a test that needs a failure replaces one of them.
struct Steps {
  bool root = true;
  std::vector<std::string> ran;
  std::vector<std::string> setup_args;
  freshJoinDeps Deps() {
    return {.root = [this] { return root; },
            .setup = [this](const std::vector<std::string>& argv) { ran.push_back("setup"); setup_args = argv; return base::Ok(); },
            .up = [this](const base::Context&) { ran.push_back("up"); return base::Ok(); },
            .join = [this](const base::Context&) { ran.push_back("join"); return base::Ok(); }};
  }
};

// Each refusal is checked together with the steps that ran, because a join that is turned down
// must not have started setup.
TEST(JoinFreshMachine, AsksFirstThenNeedsRootThenSetsUpTurnsOnAndJoins) {
  CodeMaker maker;
  const std::string code = maker.Code();
  std::ostringstream out;
  std::vector<std::string> asked;
  auto yes = [&asked](std::string_view question) -> base::Result<bool> { asked.emplace_back(question); return true; };

  // Without root the question is still asked first, and the refusal follows the person's yes.
  Steps user{.root = false};
  EXPECT_EQ(joinFreshMachine(base::Context::Background(), code, false, yes, user.Deps(), out).error().message(),
            "trelm is not set up on this machine yet, and setting it up needs administrator rights: run the same "
            "command again with sudo in front");
  EXPECT_THAT(asked, ElementsAre("Join Ada's trelm as alice? trelm is not set up on this machine yet: this sets it "
                                 "up with Ada's servers and turns protection on."));
  EXPECT_TRUE(user.ran.empty());

  // Stands for a run with no terminal to ask on. The reason from confirm is kept, and the hint
  // about --yes is added to it.
  auto no_terminal = [](std::string_view) -> base::Result<bool> { return base::Fail(base::Error("non-interactive environment; the upgrade cannot be confirmed")); };
  Steps root;
  EXPECT_EQ(joinFreshMachine(base::Context::Background(), code, false, no_terminal, root.Deps(), out).error().message(),
            "non-interactive environment; the upgrade cannot be confirmed; to join without being asked: add --yes");
  // With yes set the empty confirm is never called. A plain server link is no enrollment code, so
  // this ends before any step.
  EXPECT_EQ(joinFreshMachine(base::Context::Background(), kVless, true, {}, root.Deps(), out).error().message(),
            "that is not a trelm fleet enrollment code (it starts with trelm:// and comes from the admin's Devices page)");
  EXPECT_TRUE(root.ran.empty());

  ASSERT_TRUE(joinFreshMachine(base::Context::Background(), code, true, {}, root.Deps(), out));
  EXPECT_THAT(root.ran, ElementsAre("setup", "up", "join"));
  EXPECT_EQ(root.setup_args.at(1), "setup");
  // The stream is shared by all the calls above, so an exact match also shows that the refused
  // joins wrote nothing to it.
  EXPECT_EQ(out.str(),
            "Setting up trelm with Ada's server osaka…\n"
            "✓ this device shows up on the admin's Devices page within a few minutes\n");

  Steps off;
  auto deps = off.Deps();
  // This replacement does not record itself, so "setup" alone in the list below means that join
  // was not reached after up failed.
  deps.up = [](const base::Context&) { return base::Status(base::Fail(base::Error("exit status 1"))); };
  EXPECT_EQ(joinFreshMachine(base::Context::Background(), code, true, {}, deps, out).error().message(),
            "trelm is set up, but protection did not turn on: exit status 1; turn it on with trelm up, then run this "
            "command again");
  EXPECT_THAT(off.ran, ElementsAre("setup"));
}

}  // namespace
}  // namespace trelm::cli
