// CPace on ristretto255 between a phone (initiator) and the router (responder), with the
// six-digit code as the password. The exchange binds the router id, the pairing session, the
// role and the phone's own signing key, so a key agreed for one of them is useless for another.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::lanpair {

inline constexpr std::string_view kBindingLabel = "trelm-pair/1";
inline constexpr std::string_view kPhoneIdentity = "trelm-phone";
inline constexpr std::string_view kCPaceLabel = "cpace-r255";
inline constexpr std::string_view kConfirmPrefix = "trelm-pair/1 confirm ";
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kMsgASize = kSaltSize + kElementSize;

// What the exchange binds in.
struct Binding {
  std::string RouterID;
  std::string Session;
  std::string Role;
  std::string PhoneKey;  // DER SubjectPublicKeyInfo of the phone's P-256 key
};

// The two identities and the associated data of one exchange.
struct ExchangeContext {
  std::string initiator;
  std::string responder;
  std::string associated_data;
};

// Each item preceded by its length as a 2-byte big-endian integer; fails for an item over
// 65535 bytes.
base::Result<std::string> LengthPrefixed(std::initializer_list<std::string_view> items);

// The label, session id, role and phone key, length-prefixed, as the associated data; the
// phone as initiator and the router id as responder.
base::Result<ExchangeContext> ContextOf(const Binding& binding);

// The 32-byte confirmation value of one side ("router" or "phone") under the shared key.
std::string Confirm(std::string_view shared_key, std::string_view side);

struct RouterReply {
  std::string msg_b;           // the router's element, 32 bytes
  std::string confirm_router;  // what the router sends
  std::string expect_phone;    // what the phone must send back
};

// The router's half. msg_a is the phone's 16-byte salt and 32-byte element. A wrong code does
// not fail here: the confirmation values simply disagree.
base::Result<RouterReply> RouterExchange(std::string_view code, std::string_view msg_a,
                                         const Binding& binding);

// As RouterExchange with the router's 64 uniform scalar bytes given, for fixed vectors.
base::Result<RouterReply> RouterExchangeWithScalar(std::string_view code, std::string_view msg_a,
                                                   const Binding& binding,
                                                   std::string_view scalar_seed);

}  // namespace trelm::lanpair
