/*
 * Checks phone pairing from the outside: most tests send start, finish and confirm requests to a
 * Pairing and read its replies, the recorded screen calls and the recorded trust writes. A
 * session's id comes from the start's reply and its code from the screen call; the phone half
 * turns both into a key, whose confirmation value closes the exchange. The steps depend on that
 * order, because a finish needs the open session's id and a confirmation needs the key made from
 * the finish's reply. Time moves only when a test advances the manual clock, so expiry, spacing
 * and lock-outs are checked to the second. The last tests call the name cleaner, the key check and
 * the lock-out table directly.
 */
#include "guardian/pairing/pairing_test_fixture.h"

namespace trelm::guardian::pairingtest {
namespace {

TEST_F(PairingTest, ThePhoneWithTheRightCodeIsTrustedWithItsRole) {
  auto started = Start();
  ASSERT_EQ(started.status, 200);
  const std::string id = Body(started)["session"];
  // Sixteen bytes are 128 bits, and at six bits a character that takes 22 characters without
  // padding.
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(Body(started)["expires_in"], 120);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_THAT(shown_[0].args, ElementsAre("pair-show")) << "the code never goes on a command line";
  // The fixture's counter starts at 41 and is raised before use, so the first code is 42, padded
  // to six digits; the newline ends the line the hook reads.
  EXPECT_EQ(shown_[0].input, "000042\n");

  Phone phone;
  auto finished = Finish(phone, id, ShownCode());
  ASSERT_EQ(finished.status, 200) << finished.body;
  const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
  // The phone derives the key on its own, so equal values here mean that both sides reached the
  // same key from the same code.
  EXPECT_EQ(B64(lanpair::Confirm(key, "router")), Body(finished)["confirm_router"]);

  // The five seconds set the confirmation apart from the start and the finish, so AddedAt below
  // can match only the time of the confirmation.
  clock_.Advance(5s);
  auto confirmed = Confirm(id, lanpair::Confirm(key, "phone"));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.body, "{\"key_id\":\"" + lan::LanKeyID(phone.key) +
                                "\",\"role\":\"manager\",\"router_id\":\"" + kRouterID + "\"}\n");
  // No coexist window is open, so a new manager goes through ReplacePairingManagers and Add stays
  // unused.
  ASSERT_EQ(replaced_.size(), 1u);
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(replaced_[0], (PairedPhone{.KeyID = lan::LanKeyID(phone.key),
                                       .Key = B64(phone.key),
                                       .Role = "manager",
                                       .Name = "Ann's phone",
                                       .AddedAt = clock_.Now()}));
  // The code leaves the screen before the success message appears.
  EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear", "pair-done"));
  EXPECT_THAT(shown_.back().args, ElementsAre("pair-done", "Ann's phone"));
  // A value that was right a moment ago finds no session, because success closes it too.
  EXPECT_EQ(Code(Confirm(id, lanpair::Confirm(key, "phone"))), "pair_no_session");
}

// The screen shows 000042 and the phone uses 123456. The two sides then derive different keys, and
// only the confirmation values bring that out.
TEST_F(PairingTest, AWrongCodeBurnsTheSessionAtItsConfirmation) {
  const std::string id = Body(Start())["session"];
  Phone phone;
  auto finished = Finish(phone, id, "123456");
  ASSERT_EQ(finished.status, 200) << "a wrong code is not told apart at the finish";
  const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
  // The phone can tell here, before it sends its own confirmation, that the codes differ.
  EXPECT_NE(B64(lanpair::Confirm(key, "router")), Body(finished)["confirm_router"]);

  auto confirmed = Confirm(id, lanpair::Confirm(key, "phone"));
  EXPECT_EQ(confirmed.status, 403);
  EXPECT_EQ(Code(confirmed), "pair_failed");
  EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear"));
  Phone again;
  EXPECT_EQ(Code(Finish(again, id, ShownCode())), "pair_no_session")
      << "the session had its one guess";
  EXPECT_TRUE(added_.empty() && replaced_.empty());
}

// The second phone holds the right code and is refused all the same: the count of finishes
// decides, not the code.
TEST_F(PairingTest, ASecondFinishEndsTheSessionAsExhausted) {
  const std::string id = Body(Start())["session"];
  Phone first, second;
  ASSERT_EQ(Finish(first, id, "111111").status, 200);
  auto again = Finish(second, id, ShownCode());
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Code(again), "pair_code_exhausted");
  EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear"));
  // Any value will do here, since the session is already gone when the confirmation arrives.
  EXPECT_EQ(Code(Confirm(id, "x")), "pair_no_session");
}

TEST_F(PairingTest, AnUnusableFinishSpendsTheSession) {
  Phone phone;
  // The session name is a placeholder: the table needs only a well-formed msg_a, and a finish does
  // not reveal a mismatch.
  phone.Start("000042", "s", "manager");
  const std::string good_msg = B64(phone.msg_a);
  // Each row spoils one field and leaves the other usable. A whole msg_a is a 16-byte salt and a
  // 32-byte point, 48 bytes, so 47 is one short. The last row keeps the salt and sends 32 zero
  // bytes, which is how ristretto255 encodes the identity; multiplying it by any scalar gives the
  // identity again, so the shared point would not depend on the code.
  const struct {
    const char* name;
    std::string key;
    std::string msg_a;
  } cases[] = {
      {"RSA key", B64(PublicKeyDer("RSA")), good_msg},
      {"P-384 key", B64(PublicKeyDer("P-384")), good_msg},
      {"key not base64", "%%%", good_msg},
      {"msg_a not base64", B64(phone.key), "@@"},
      {"msg_a of 47 bytes", B64(phone.key), B64(phone.msg_a.substr(0, 47))},
      {"identity element", B64(phone.key), B64(phone.msg_a.substr(0, 16) + std::string(32, '\0'))},
  };
  for (const auto& c : cases) {
    // Actions() then lists the screen calls of this row alone.
    shown_.clear();
    auto started = Start();
    ASSERT_EQ(started.status, 200) << c.name << started.body;
    const std::string id = Body(started)["session"];
    // The request is built by hand because the Finish helper would replace the spoiled fields with
    // good ones.
    auto finished = pairing_->ServeFinish(Req(
        nlohmann::json{{"session", id}, {"msg_a", c.msg_a}, {"phone_key", c.key}, {"name", "x"}}
            .dump()));
    EXPECT_EQ(finished.status, 400) << c.name;
    EXPECT_EQ(Code(finished), "pair_bad_message") << c.name;
    EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear")) << c.name;
    Phone retry;
    EXPECT_EQ(Code(Finish(retry, id, ShownCode())), "pair_no_session") << c.name;
    clock_.Advance(kPairStartSpacing);
    clock_.Advance(kPairLockout);  // keep the burns of this table from locking its source
  }
}

TEST_F(PairingTest, ConfirmBeforeAnyFinishAndConfirmValuesCompareWhole) {
  const std::string id = Body(Start())["session"];
  // A confirmation before the finish is refused but costs nothing: the same session still accepts
  // the finish below.
  EXPECT_EQ(Code(Confirm(id, std::string(32, 'a'))), "pair_no_session");
  EXPECT_EQ(Code(Confirm("", std::string(32, 'a'))), "pair_no_session");
  Phone phone;
  auto finished = Finish(phone, id, ShownCode());
  const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
  std::string right = lanpair::Confirm(key, "phone");
  std::string last_byte_off = right;
  // Flipping the lowest bit of the last byte leaves the rest equal, so a comparison that stopped
  // early would let it pass.
  last_byte_off.back() ^= 1;
  EXPECT_EQ(Code(Confirm(id, last_byte_off)), "pair_failed");
  EXPECT_EQ(Code(Confirm(id, right)), "pair_no_session") << "a wrong confirmation ends it";
}

// Decoding keeps what precedes the first bad character: "YWJj*" gives "abc" from its four good
// characters, and "*" alone gives an empty string, not an error.
TEST_F(PairingTest, ConfirmationValuesAreTakenAsFarAsTheyDecode) {
  EXPECT_EQ(DecodeBase64Prefix(B64("abcdef")), "abcdef");
  EXPECT_EQ(DecodeBase64Prefix(B64("abcdef") + "!!"), "abcdef");
  EXPECT_EQ(DecodeBase64Prefix("YWJj*"), "abc");
  EXPECT_EQ(DecodeBase64Prefix("*"), "");
}

TEST_F(PairingTest, TheSessionTimerBurnsAndClearsTheScreen) {
  const std::string id = Body(Start())["session"];
  // At 119 s the session is still open; the next second reaches 120 s exactly, and that is when
  // the timer fires.
  clock_.Advance(119s);
  EXPECT_THAT(Actions(), ElementsAre("pair-show"));
  clock_.Advance(1s);
  EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear"));
  Phone phone;
  EXPECT_EQ(Code(Finish(phone, id, ShownCode())), "pair_no_session");
}

TEST_F(PairingTest, StartsAreSpacedByAMinuteAndOneSessionIsOpenAtATime) {
  ASSERT_EQ(Start().status, 200);
  // This start breaks both limits, an open session and the minute's spacing; the open session is
  // the one reported.
  EXPECT_EQ(Code(Start("viewer", "192.168.8.30:1")), "pair_busy");
  clock_.Advance(121s);
  // The first start expired meanwhile (burned by its timer); a new one is fine now.
  auto second = Start("viewer", "192.168.8.30:1");
  ASSERT_EQ(second.status, 200);
  const std::string id = Body(second)["session"];
  Phone phone;
  // The role goes into the phone's key derivation, so it must be the session's own; with the
  // default "manager" the confirmation would fail. The finish also comes from another address than
  // the start, which is accepted.
  auto finished = Finish(phone, id, ShownCode(), "viewer");
  const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
  ASSERT_EQ(Confirm(id, lanpair::Confirm(key, "phone")).status, 200);
  EXPECT_EQ(added_.size(), 1u) << "a viewer is added beside the others";
  // The address is new, so the spacing holds across sources and not for each one.
  EXPECT_EQ(Code(Start("manager", "192.168.8.40:1")), "pair_rate_limited")
      << "within 60 s of the last start, even after it paired";
  clock_.Advance(60s);
  EXPECT_EQ(Start("manager", "192.168.8.40:1").status, 200);
}

TEST_F(PairingTest, ThreeBurnsLockOutTheirSourceOnlyAndForTenMinutes) {
  base::LogCapture log;
  const std::string peer = "192.168.8.66:4000";
  BurnOneSession(peer);
  BurnOneSession("[::ffff:192.168.8.66]:4001");  // the same peer, IPv4-mapped
  BurnOneSession(peer);
  EXPECT_THAT(log.Text(), HasSubstr("guardian_lan_pairing_locked until="));
  // The helper advances the clock by the start spacing after its burn, so the third burn lies 60 s
  // back.
  const auto third_burn = clock_.Now() - kPairStartSpacing;
  EXPECT_EQ(Code(Start("manager", peer)), "pair_locked");
  EXPECT_TRUE(pairing_->StartConsolePairing("viewer")) << "the console is another source";
  // At 120 s the console's session closes; without that the next start would be answered as busy.
  clock_.Advance(121s);  // the console session expires unused
  auto other = Start("manager", "192.168.8.67:4000");
  EXPECT_EQ(other.status, 200) << "another peer is not locked out by this one";

  // The lock runs 600 s from the third burn. It holds at 599 s and is gone at 601 s, so the
  // refused starts in between did not prolong it.
  clock_.Set(third_burn + kPairLockout - 1s);
  EXPECT_EQ(Code(Start("manager", peer)), "pair_locked");
  clock_.Set(third_burn + kPairLockout + 1s);
  EXPECT_NE(Code(Start("manager", peer)), "pair_locked");
}

TEST_F(PairingTest, SessionLivesAndLockOutsIgnoreChangesOfTheSystemTime) {
  base::LogCapture log;
  auto started = Start("manager", "192.168.8.66:1");
  ASSERT_EQ(started.status, 200);
  // Only the wall clock moves by a day. A session measured on it would have expired long before
  // this finish.
  clock_.JumpWallClock(clock_.Now() + 24h);
  Phone phone;
  EXPECT_EQ(Finish(phone, Body(started)["session"], "999999").status, 200) << "not expired by the jump";
  // The unconfirmed session has to expire first, or the next start would be busy. Its burn falls
  // on .66 and does not count against .67 below.
  clock_.Advance(kPairSessionLife);

  const std::string peer = "192.168.8.67:4000";
  for (int i = 0; i < 3; ++i) BurnOneSession(peer);
  EXPECT_THAT(log.Text(), HasSubstr("guardian_lan_pairing_locked until="));
  clock_.JumpWallClock(clock_.Now() + 24h);
  EXPECT_EQ(Code(Start("manager", peer)), "pair_locked") << "a clock set forward lifts no lock-out";
  // The last burn is already 60 s old, so 540 s more reach the lock's end exactly, and at that
  // instant the source is free again.
  clock_.Advance(kPairLockout - kPairStartSpacing);
  EXPECT_NE(Code(Start("manager", peer)), "pair_locked");
}

TEST_F(PairingTest, WithoutAScreenThePhoneIsSentToTheConsoleWithoutABurn) {
  Make(false);
  // Four dropped starts are one more than the three burns that lock a source, so a burn for each
  // would show as a lock-out.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Code(Start()), "pair_console_required");
    clock_.Advance(kPairStartSpacing);
  }
  EXPECT_EQ(Code(Start()), "pair_console_required") << "a dropped session is no burn";
  // A start that was dropped for want of a screen still counts for the spacing.
  EXPECT_EQ(Code(Start()), "pair_rate_limited");
  // The console's start is not held to that spacing.
  EXPECT_TRUE(pairing_->StartConsolePairing("manager"));
}

TEST_F(PairingTest, AFailingScreenDropsTheSession) {
  screen_fails_ = true;
  // Here a screen exists but its call fails, and the phone gets the same answer as with no screen
  // at all.
  EXPECT_EQ(Code(Start()), "pair_console_required");
  EXPECT_TRUE(pairing_->StartConsolePairing("manager")) << "no session is left open";
}

TEST_F(PairingTest, TheCoexistWindowAdmitsOneManagerBesideTheOthers) {
  // Pairs one manager from start to confirmation, then waits out the spacing so that the next call
  // can start.
  auto pair_manager = [&](const std::string& from) {
    const std::string id = Body(Start("manager", from))["session"];
    Phone phone;
    auto finished = Finish(phone, id, ShownCode());
    const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
    EXPECT_EQ(Confirm(id, lanpair::Confirm(key, "phone")).status, 200);
    clock_.Advance(kPairStartSpacing);
  };
  pairing_->AllowNextManagerToCoexist();
  pair_manager("192.168.8.20:1");
  EXPECT_EQ(added_.size(), 1u);
  // Only 60 s of the 120 s window have passed, so it is the first pairing that used the window up,
  // not the time.
  pair_manager("192.168.8.20:1");
  EXPECT_EQ(replaced_.size(), 1u) << "one window admits one manager";
  pairing_->AllowNextManagerToCoexist();
  // The window is already shut at exactly 120 s.
  clock_.Advance(kPairCoexistWindow);
  pair_manager("192.168.8.20:1");
  EXPECT_EQ(replaced_.size(), 2u) << "the window closed";
}

TEST_F(PairingTest, AFailedTrustWriteClearsTheScreenAndAnswers500) {
  trust_fails_ = true;
  const std::string id = Body(Start())["session"];
  Phone phone;
  auto finished = Finish(phone, id, ShownCode());
  const std::string key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
  auto confirmed = Confirm(id, lanpair::Confirm(key, "phone"));
  EXPECT_EQ(confirmed.status, 500);
  EXPECT_EQ(Code(confirmed), "lan_trust_write_failed");
  // No "pair-done" follows, so the screen reports success only after the store has taken the
  // phone.
  EXPECT_THAT(Actions(), ElementsAre("pair-show", "pair-clear"));
}

TEST_F(PairingTest, UnreadableBodiesAreBadRequests) {
  // In turn: nothing, an array, a role in the wrong case, an unknown field, a number as role, an
  // object cut short, and a role of 4100 characters.
  const std::string cases[] = {
      "", "[]", "{\"role\":\"Manager\"}", "{\"role\":\"manager\",\"extra\":1}",
      "{\"role\":7}", "{\"role\":\"manager\"", "{\"role\":\"" + std::string(4100, 'm') + "\"}",
  };
  for (const std::string& body : cases) {
    auto r = pairing_->ServeStart(Req(body));
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, "{\"code\":\"lan_bad_request\"}\n");
  }
  // This start succeeds with no time passed since the refused ones, so an unreadable body uses up
  // neither the spacing nor a burn.
  EXPECT_EQ(pairing_->ServeStart(Req("{\"role\":\"viewer\"} trailing")).status, 200)
      << "only the first value is read";
}

// Post is left empty here, so the pairing uses its own worker, and the mutex guards what the
// screen callback writes from another thread.
TEST(PairingWorker, TheTimersScreenUpdateRunsOffTheTimerThread) {
  base::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions;
  std::thread::id display_thread;
  auto pairing = std::make_unique<Pairing>(PairingOptions{
      .RouterID = kRouterID,
      .Clock = &clock,
      .Display = [&](const base::Context&, const HookCall& call) {
        std::lock_guard lock(mu);
        actions.push_back(call.args.front());
        display_thread = std::this_thread::get_id();
        cv.notify_all();
        return base::Ok();
      }});
  ASSERT_EQ(pairing->ServeStart(Req("{\"role\":\"viewer\"}")).status, 200);
  clock.Advance(kPairSessionLife);
  std::unique_lock lock(mu);
  // The wait is in real time, because the worker is a real thread that the manual clock does not
  // drive.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return actions.size() == 2; }));
  EXPECT_EQ(actions.back(), "pair-clear");
  EXPECT_NE(display_thread, std::this_thread::get_id());
  // The next start needs the screen call's result, and that call takes this mutex, so holding it
  // here would block both.
  lock.unlock();

  ASSERT_EQ(pairing->ServeStart(Req("{\"role\":\"viewer\"}", "192.168.8.21:1")).status, 200);
  pairing.reset();
  clock.Advance(kPairSessionLife);  // the destroyed pairing's timer does nothing
  lock.lock();
  // The three are show, clear and show. A fourth would be a clear from the destroyed pairing.
  EXPECT_EQ(actions.size(), 3u);
}

TEST(PairDeviceName, CleanedForTheTrustStore) {
  // The limit of 40 counts characters, not bytes: 39 letters and one three-byte character fit, 42
  // bytes in all, and the next character is cut. Control and invisible formatting characters are
  // dropped, a broken byte becomes U+FFFD, and a name with nothing left becomes "iPhone".
  const struct {
    std::string in, want;
  } cases[] = {
      {"  Ann's iPhone \n", "Ann's iPhone"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"   ", "iPhone"},
      {"\x01\x02\x7f", "iPhone"},
      {"a\u200bb\u202ec", "abc"},
      {"caf\xc3\xa9", "café"},
      {"bad\xff", "bad\uFFFD"},
      {std::string(39, 'x') + "手机", std::string(39, 'x') + "手"},
  };
  for (const auto& c : cases) EXPECT_EQ(PairDeviceName(c.in), c.want) << c.in;
}

// The string must be the key structure and nothing else, so one extra byte at the end is refused
// just as a cut one is.
TEST(PhoneKey, OnlyP256SubjectPublicKeyInfos) {
  const std::string p256 = PublicKeyDer("P-256");
  EXPECT_TRUE(IsP256SPKI(p256));
  EXPECT_FALSE(IsP256SPKI(PublicKeyDer("P-384")));
  EXPECT_FALSE(IsP256SPKI(PublicKeyDer("RSA")));
  EXPECT_FALSE(IsP256SPKI(p256 + "x"));
  EXPECT_FALSE(IsP256SPKI(p256.substr(0, 40)));
}

TEST(PairLockout, BurnsOlderThanTheWindowDoNotCount) {
  base::ManualClock clock;
  PairLockout lockout;
  EXPECT_FALSE(lockout.Burn("a", clock.SteadyNow()));
  clock.Advance(9min);
  EXPECT_FALSE(lockout.Burn("a", clock.SteadyNow()));
  clock.Advance(1min);  // the first burn is 10 minutes old now
  // Burns fell at 0, 9 and 10 minutes. The first is now exactly ten minutes old and no longer
  // counts, which leaves two; the next burn makes three and locks until minute 20.
  EXPECT_FALSE(lockout.Burn("a", clock.SteadyNow()));
  EXPECT_FALSE(lockout.Locked("a", clock.SteadyNow()));
  auto until = lockout.Burn("a", clock.SteadyNow());
  ASSERT_TRUE(until);
  EXPECT_EQ(*until, clock.SteadyNow() + kPairLockout);
  EXPECT_TRUE(lockout.Locked("a", clock.SteadyNow()));
  EXPECT_FALSE(lockout.Locked("b", clock.SteadyNow()));
  EXPECT_FALSE(lockout.Burn("a", clock.SteadyNow())) << "the burn list starts over at a lock-out";
}

TEST(PairLockout, KeepsABoundedNumberOfSources) {
  base::ManualClock clock;
  PairLockout lockout;
  // This source is locked first and so is the oldest entry; dropping entries by age alone would
  // lose it before the 500 that follow.
  for (int i = 0; i < 3; ++i) lockout.Burn("locked", clock.SteadyNow());
  for (int i = 0; i < 500; ++i) lockout.Burn(fmt::format("10.0.{}.{}", i / 250, i % 250), clock.SteadyNow());
  EXPECT_LE(lockout.SourcesKept(), kPairSourcesKept);
  EXPECT_TRUE(lockout.Locked("locked", clock.SteadyNow())) << "a locked source is the last to go";
}

}  // namespace
}  // namespace trelm::guardian::pairingtest
