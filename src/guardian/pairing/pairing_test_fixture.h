// The pairing's test fixture: a pairing over a manual clock, a recording screen and trust store,
// an independent phone half of the exchange, and requests from given LAN addresses, each of a
// host whose link-layer address the test may name.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <array>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/log.h"
#include "guardian/pairing/device_name.h"
#include "guardian/pairing/lan_body.h"
#include "guardian/pairing/lockout.h"
#include "guardian/pairing/pairing.h"
#include "guardian/lan/trust_store.h"
#include "guardian/pairing/phone_key.h"
#include "lanpair/exchange.h"

namespace trelm::guardian::pairingtest {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The pairing and the phone half both derive the key from this id, so the two must use the same
// value.
constexpr const char* kRouterID = "abcdefghijk23456";

// Makes a fresh key pair at each call and returns the public half as a DER SubjectPublicKeyInfo.
// Any argument but "RSA" is taken as an OpenSSL curve name.
inline std::string PublicKeyDer(const char* curve_or_rsa) {
  EVP_PKEY* key = std::string_view(curve_or_rsa) == "RSA" ? EVP_RSA_gen(1024)
                                                          : EVP_EC_gen(curve_or_rsa);
  // With a null pointer i2d_PUBKEY allocates the buffer itself, which is why it is copied and then
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// The phone's half, written here from the exchange's description with libsodium directly.
struct Phone {
  std::string key = PublicKeyDer("P-256");
  // The secret scalar made by Start, kept because Key needs it once the router's reply is in.
  std::array<unsigned char, 32> scalar{};
  // The 16-byte salt followed by the 32-byte point; Key reads it again.
  std::string msg_a;

  // Turns the code into a group element g and sends scalar times g. Session, role, phone key and
  // router id all go into the derivation, so a difference in any of them gives another g and in
  // the end another key. A second call replaces the scalar and msg_a, and a reply to the first is
  // then of no use.
  void Start(const std::string& code, const std::string& session, const std::string& role) {
    // sodium_init returns 1 when it has already run, so later phones pass this check too.
    EXPECT_GE(sodium_init(), 0);
    const std::string salt = base::RandomBytes(16);
    // The order of the fields is part of the derivation and must be the same on both sides.
    auto ad = lanpair::LengthPrefixed({"trelm-pair/1", session, role, key});
    auto info = lanpair::LengthPrefixed({"cpace-r255", "trelm-phone", kRouterID, *ad});
    // The mapping to a group element below takes 64 uniform bytes.
    auto uniform = base::HkdfSha256(code, salt, *info, 64);
    std::array<unsigned char, 32> g{}, a{};
    crypto_core_ristretto255_from_hash(g.data(),
                                       reinterpret_cast<const unsigned char*>(uniform->data()));
    const std::string seed = base::RandomBytes(64);
    // Reducing 64 random bytes, not 32, keeps the scalar's bias negligible.
    crypto_core_ristretto255_scalar_reduce(scalar.data(),
                                           reinterpret_cast<const unsigned char*>(seed.data()));
    // The call returns nonzero when the result is the identity.
    EXPECT_EQ(crypto_scalarmult_ristretto255(a.data(), scalar.data(), g.data()), 0);
    msg_a = salt + std::string(reinterpret_cast<char*>(a.data()), 32);
  }
  // Multiplies the router's point by the own scalar, which gives both sides the same point if they
  // started from the same g, then binds both messages to it. It works only after Start on the same
  // phone, and msg_b must hold at least 32 bytes.
  std::string Key(const std::string& msg_b) {
    std::array<unsigned char, 32> k{};
    EXPECT_EQ(crypto_scalarmult_ristretto255(
                  k.data(), scalar.data(), reinterpret_cast<const unsigned char*>(msg_b.data())),
              0);
    return base::HmacSha256(msg_a + msg_b, std::string(reinterpret_cast<char*>(k.data()), 32));
  }
};

inline std::string B64(std::string_view s) { return base::kBase64Std.Encode(s); }
inline nlohmann::json Body(const base::http::Response& r) { return nlohmann::json::parse(r.body); }
// Gives an empty string when the reply has no code, as a success does, so a check that the code is
// not "pair_locked" also holds for a success.
inline std::string Code(const base::http::Response& r) { return Body(r).value("code", ""); }

// The same host as the default start address with another port; the port does not make it another
// source.
constexpr const char* kPhoneAddress = "192.168.8.20:50000";

inline base::http::Request Req(std::string body, std::string from = kPhoneAddress) {
  base::http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  r.remote_address = std::move(from);
  return r;
}

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() { Make(true); }

  // Replaces the pairing but keeps the clock, the recorded calls and the code counter.
  void Make(bool with_screen) {
    pairing_.reset();
    PairingOptions o{.RouterID = kRouterID, .Clock = &clock_};
    if (with_screen) {
      o.Display = [this](const base::Context&, const HookCall& call) {
        // The call is recorded before the result is chosen, so failed screen calls appear in the
        // list too; the trust callbacks below do the same.
        shown_.push_back(call);
        return screen_fails_ ? base::Fail(base::Error("screen broke")) : base::Ok();
      };
    }
    o.Trust.Add = [this](const PairedPhone& p) {
      added_.push_back(p);
      return trust_fails_ ? base::Fail(base::Error("disk full")) : base::Ok();
    };
    o.Trust.ReplacePairingManagers = [this](const PairedPhone& p) {
      replaced_.push_back(p);
      return trust_fails_ ? base::Fail(base::Error("disk full")) : base::Ok();
    };
    o.NewCode = [this] { return fmt::format("{:06d}", ++codes_); };
    o.HardwareAddressOf = [this](std::string_view ip) -> std::optional<std::string> {
      // An unlisted address has no link-layer address, and its IP address is then the source.
      const auto host = hosts_.find(std::string(ip));
      if (host == hosts_.end()) return std::nullopt;
      return host->second;
    };
    // Jobs run at once on the calling thread, so a timer's screen update is already recorded when
    // the clock's Advance returns.
    o.Post = [](std::function<void()> job) { job(); };
    pairing_ = std::make_unique<Pairing>(std::move(o));
  }

  base::http::Response Start(std::string role = "manager", std::string from = "192.168.8.20:1") {
    return pairing_->ServeStart(Req(nlohmann::json{{"role", role}}.dump(), from));
  }
  // The code the screen was last asked to show, as the hook reads it from its input.
  std::string ShownCode() {
    // Searches backwards because a clear may have followed the code; six characters leave out the
    // newline.
    for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
      if (it->args.front() == "pair-show") return it->input.substr(0, 6);
    }
    return "";
  }
  // Starts the exchange anew on the given phone, which the caller keeps in order to derive the key
  // from the reply.
  base::http::Response Finish(Phone& phone, const std::string& session, const std::string& code,
                              const std::string& role = "manager", std::string from = kPhoneAddress) {
    phone.Start(code, session, role);
    return pairing_->ServeFinish(Req(nlohmann::json{{"session", session},
                                                    {"msg_a", B64(phone.msg_a)},
                                                    {"phone_key", B64(phone.key)},
                                                    {"name", "Ann's phone"}}
                                         .dump(),
                                     std::move(from)));
  }
  base::http::Response Confirm(const std::string& session, const std::string& value,
                               std::string from = kPhoneAddress) {
    return pairing_->ServeConfirm(
        Req(nlohmann::json{{"session", session}, {"confirm_phone", B64(value)}}.dump(), std::move(from)));
  }
  // A whole pairing at `from` with this code and role; the confirmation's reply.
  base::http::Response PairWith(const std::string& session, const std::string& code, const std::string& role,
                                const std::string& from) {
    Phone phone;
    auto finished = Finish(phone, session, code, role, from);
    EXPECT_EQ(finished.status, 200) << finished.body;
    // A refused finish carries no msg_b to go on with, so its reply is handed back instead.
    if (finished.status != 200) return finished;
    auto key = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
    return Confirm(session, lanpair::Confirm(key, "phone"), from);
  }
  // One whole pairing that the phone gets wrong; the session burns.
  void BurnOneSession(const std::string& from) {
    auto started = Start("manager", from);
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string id = Body(started)["session"];
    Phone phone;
    // Codes count up from 000042, so this one is wrong in these tests.
    auto finished = Finish(phone, id, "999999");
    ASSERT_EQ(finished.status, 200);
    auto k = phone.Key(*base::kBase64Std.Decode(Body(finished)["msg_b"].get<std::string>()));
    EXPECT_EQ(Confirm(id, lanpair::Confirm(k, "phone")).status, 403);
    // Lets the next start pass the spacing, so callers find the burn 60 s in the past.
    clock_.Advance(kPairStartSpacing);
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> out;
    for (const HookCall& c : shown_) out.push_back(c.args.front());
    return out;
  }

  base::ManualClock clock_;
  std::vector<HookCall> shown_;
  std::vector<PairedPhone> added_, replaced_;
  bool screen_fails_ = false, trust_fails_ = false;
  // One below the first code, since the counter is raised before use.
  int codes_ = 41;
  // The link-layer address of each LAN address the neighbour table knows, by IP address.
  std::map<std::string, std::string> hosts_;
  // Declared last and so destroyed first, while the clock and the lists that its callbacks use
  // still exist.
  std::unique_ptr<Pairing> pairing_;
};

}  // namespace trelm::guardian::pairingtest
