// Console sessions: the console's until a phone proves the code, whatever other hosts try.
#include "guardian/pairing/pairing_test_fixture.h"

namespace trelm::guardian::pairingtest {
namespace {

TEST_F(PairingTest, AConsoleSessionStaysTheConsolesUntilAPhoneProvesItsCode) {
  auto console = pairing_->StartConsolePairing("manager");
  ASSERT_TRUE(console);
  EXPECT_EQ(console->ExpiresIn, 120);
  EXPECT_EQ(console->RouterID, kRouterID);
  EXPECT_TRUE(shown_.empty()) << "a console session shows nothing";
  EXPECT_TRUE(base::Is(pairing_->StartConsolePairing("manager").error(), ErrPairBusy));
  EXPECT_TRUE(base::Is(pairing_->StartConsolePairing("owner").error(), ErrPairBadRole));

  clock_.Advance(33s);
  EXPECT_EQ(Code(Start("viewer", "192.168.8.20:1")), "pair_busy");
  // A peer that polls learns the id, again and again, and takes nothing from the owner's phone.
  const std::string poller = "192.168.8.99:7";
  std::string id;
  for (int poll = 0; poll < 5; ++poll) {
    auto polled = Start("manager", poller);
    ASSERT_EQ(polled.status, 200) << polled.body;
    EXPECT_EQ(Body(polled)["expires_in"], 87);
    id = Body(polled)["session"];
  }
  // Its guesses spend its own go and burn its own address.
  EXPECT_EQ(Code(PairWith(id, "999999", "manager", poller)), "pair_failed");
  Phone again;
  EXPECT_EQ(Code(Finish(again, id, console->Code, "manager", poller)), "pair_code_exhausted");
  EXPECT_TRUE(added_.empty() && replaced_.empty());

  auto owners = Start("manager", "192.168.8.20:1");
  ASSERT_EQ(owners.status, 200) << owners.body;
  EXPECT_EQ(Body(owners)["session"], id);
  auto paired = PairWith(id, console->Code, "manager", kPhoneAddress);
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(replaced_.size(), 1u);
  EXPECT_EQ(Code(Start("manager", poller)), "pair_rate_limited") << "the session ended with the pairing";
}

// At most five sources guess a console session's code, one guess each; a further source is
// refused and burned, and the session stays open to the end of its life, burning not the
// console when it expires.
TEST_F(PairingTest, AConsoleSessionTakesOneFinishFromEachOfFiveSourcesAndStaysTheConsoles) {
  auto console = pairing_->StartConsolePairing("viewer");
  ASSERT_TRUE(console);
  const std::string id = Body(Start("viewer"))["session"];
  // An unusable finish spends only its sender's go.
  auto unusable = pairing_->ServeFinish(
      Req(nlohmann::json{{"session", id}, {"msg_a", "AAAA"}, {"phone_key", "AAAA"}, {"name", "x"}}.dump(),
          "192.168.8.30:1"));
  EXPECT_EQ(Code(unusable), "pair_bad_message");
  for (int phone = 31; phone <= 34; ++phone) {
    EXPECT_EQ(Code(PairWith(id, "999999", "viewer", fmt::format("192.168.8.{}:1", phone))), "pair_failed");
  }
  for (const char* further : {"192.168.8.20:50000", "192.168.8.40:1"}) {
    SCOPED_TRACE(further);
    Phone late;
    EXPECT_EQ(Code(Finish(late, id, console->Code, "viewer", further)), "pair_code_exhausted");
  }
  EXPECT_EQ(Body(Start("viewer", "192.168.8.41:1"))["session"], id) << "the session is still open";
  EXPECT_TRUE(added_.empty());
  // Its end burns neither the console nor opens the way for a lock-out of it.
  for (int round = 0; round < 3; ++round) {
    clock_.Advance(kPairSessionLife);
    auto next = pairing_->StartConsolePairing("viewer");
    ASSERT_TRUE(next) << next.error().message();
    const std::string next_id = Body(Start("viewer", "192.168.8.42:1"))["session"];
    EXPECT_EQ(Code(PairWith(next_id, "999999", "viewer", fmt::format("192.168.8.{}:1", 50 + round))), "pair_failed");
  }
  clock_.Advance(kPairSessionLife);
  EXPECT_TRUE(pairing_->StartConsolePairing("viewer")) << "the console is not locked out";
}

// Every address of one host is one source: one go per console session, one lock-out after three
// burns; another host's phone with the right code pairs on the session the host keeps guessing.
TEST_F(PairingTest, TheAddressesOfOneHostShareOneGoAndOneLockOut) {
  const std::vector<std::string> hostile = {"192.168.8.61", "192.168.8.62", "192.168.8.63",
                                            "192.168.8.64", "192.168.8.65", "192.168.8.66"};
  for (const auto& address : hostile) hosts_[address] = "0a:00:00:00:00:66";
  hosts_["192.168.8.20"] = "0a:00:00:00:00:20";
  int guesses = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto console = pairing_->StartConsolePairing("manager");
    ASSERT_TRUE(console) << console.error().message();
    const std::string id = Body(Start("manager", "192.168.8.20:1"))["session"];
    for (const auto& address : hostile) {
      Phone guesser;
      auto finished = Finish(guesser, id, "999999", "manager", address + ":1");
      if (finished.status == 200) ++guesses;
      if (finished.status == 200) {
        auto key = guesser.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
        EXPECT_EQ(Code(Confirm(id, lanpair::Confirm(key, "phone"), address + ":1")), "pair_failed");
      }
    }
    auto paired = PairWith(id, console->Code, "manager", kPhoneAddress);
    EXPECT_EQ(paired.status, 200) << paired.body;
    clock_.Advance(kPairStartSpacing);
  }
  EXPECT_EQ(replaced_.size(), 3u);
  EXPECT_EQ(guesses, 1) << "one guess, then every address of the host is locked out";
  for (const auto& address : hostile) EXPECT_EQ(Code(Start("manager", address + ":1")), "pair_locked") << address;
  EXPECT_NE(Code(Start("manager", "192.168.8.20:1")), "pair_locked");
}

TEST_F(PairingTest, ConsoleStartsAreRefusedWhileTheConsoleIsLocked) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pairing_->StartConsolePairing("viewer"));
    clock_.Advance(kPairSessionLife);
    // Found due by the next request, as a console session has no timer.
  }
  auto locked = pairing_->StartConsolePairing("viewer");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrPairLocked));
}

}  // namespace
}  // namespace trelm::guardian::pairingtest
