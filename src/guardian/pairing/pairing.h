// Phone pairing in router mode: one session at a time, opened by a phone or from the console,
// finished by one CPace exchange over the session's six-digit code and confirmed by the
// phone's confirmation value, after which the phone's key is trusted with the session's role.
//
// Independent of the transport: the LAN server hands each request's body and peer address in,
// the local API calls StartConsolePairing. Time comes from the injected clock.
//
// Limits: a session lives 120 s (on the monotonic clock); phone starts are a minute apart. A
// phone's session allows one finish, so one guess of the code; a wrong confirmation, a second
// finish, an unusable finish and an expiry each burn the session, counted against the source
// that started it. A console session stays the console's until a phone proves its code or it
// expires: each phone that asks learns its id, and each of at most five sources has one
// finish, whose failure burns that source alone; a further source's finish is refused and
// burns that source, a second finish burns its sender, and the session stays open for the
// owner's phone. Its expiry burns the console only when no phone tried it. A source is a
// peer's link-layer address when the neighbour table knows it (so every address of one host is
// one source), else its IP address; three burns lock a source for ten minutes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/http.h"
#include "guardian/contract/pairing_errors.h"
#include "guardian/routerhook/runner.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kPairSessionLife{120};
inline constexpr std::chrono::seconds kPairStartSpacing{60};
inline constexpr std::chrono::seconds kPairCoexistWindow{120};
// The source under which sessions opened from the Mac's console burn.
inline constexpr std::string_view kConsoleSource = "console";

// What the trust store receives for a paired phone.
struct PairedPhone {
  std::string KeyID;
  std::string Key;  // DER SubjectPublicKeyInfo in standard base64
  std::string Role;
  std::string Source = "pairing";
  std::string Name;
  base::Clock::TimePoint AddedAt{};
  bool operator==(const PairedPhone&) const = default;
};

struct PairingTrust {
  std::function<base::Status(const PairedPhone&)> Add;
  // Trusts the phone and drops every other manager that pairing added.
  std::function<base::Status(const PairedPhone&)> ReplacePairingManagers;
};

struct PairingOptions {
  std::string RouterID;
  base::Clock* Clock = nullptr;  // the real clock when null
  // The router's screen (the router-mode hook); empty when there is none.
  RouterHookRunnerFunc Display;
  PairingTrust Trust;
  std::function<std::string()> NewCode;   // lanpair::NewCode when empty
  std::function<std::string()> NewToken;  // RandomToken when empty
  // The link-layer address of a LAN peer's IP address, none when unknown;
  // platform::NeighborHardwareAddress when empty.
  std::function<std::optional<std::string>(std::string_view ip)> HardwareAddressOf;
  // Runs a display call off the thread of the session timer; a worker of its own when empty.
  std::function<void(std::function<void()>)> Post;
};

// 16 random bytes in unpadded URL-safe base64.
std::string RandomToken();

class Pairing {
 public:
  explicit Pairing(PairingOptions options);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // "/lan/v1/pair/start", "/lan/v1/pair/finish", "/lan/v1/pair/confirm": the request's body
  // and its remote address (the source) are read.
  base::http::Response ServeStart(const base::http::Request& request);
  base::http::Response ServeFinish(const base::http::Request& request);
  base::http::Response ServeConfirm(const base::http::Request& request);

  // The console's start: the code to show in the terminal. Phone starts of the same role get
  // the session's id; the one phone that proves the code pairs.
  base::Result<guardianapi::RouterConsolePair> StartConsolePairing(std::string_view role);

  // For the next 120 s, the next manager pairing keeps the other managers.
  void AllowNextManagerToCoexist();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelm::guardian
