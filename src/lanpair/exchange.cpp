/*
 * Computes the router's side of the pairing in a single call and keeps no state between calls
 * apart from the one-time start of libsodium. The binding becomes a length-prefixed context, which
 * with the code and the phone's salt yields the group generator. One scalar then serves twice:
 * times the generator it gives the router's message, times the phone's element it gives the shared
 * secret. That secret and both messages give the key behind the two confirmation values.
 */
#include "lanpair/exchange.h"

#include <array>
#include <cstdint>
#include <mutex>

#include <sodium.h>

#include "base/crypto.h"
#include "base/log.h"

namespace trelm::lanpair {
namespace {

// The largest length that fits the two-byte prefix.
constexpr std::size_t kItemLimit = 0xffff;
constexpr std::size_t kUniformSize = 64;

void InitSodium() {
  // With call_once, concurrent first exchanges start the library once and the others wait until it
  // is up.
  static std::once_flag once;
  // sodium_init fails only when no random source can be opened: no key can be made then.
  std::call_once(once, [] {
    if (sodium_init() < 0) base::LogFatal("libsodium could not start");
  });
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string ElementString(const std::array<unsigned char, kElementSize>& e) {
  return std::string(reinterpret_cast<const char*>(e.data()), e.size());
}

// The password-derived generator: HKDF-SHA256 of the code under the phone's salt, with the
// whole context as info, mapped from 64 uniform bytes onto the group.
base::Result<std::array<unsigned char, kElementSize>> Generator(std::string_view code,
                                                                std::string_view salt,
                                                                const ExchangeContext& ctx) {
  // The prefixes keep neighbouring items apart: without them "ab", "c" and "a", "bc" would give
  // the same info and so the same generator.
  auto info = LengthPrefixed({kCPaceLabel, ctx.initiator, ctx.responder, ctx.associated_data});
  if (!info) return std::unexpected(info.error());
  auto uniform = base::HkdfSha256(code, salt, *info, kUniformSize);
  if (!uniform) return std::unexpected(uniform.error());
  std::array<unsigned char, kElementSize> g{};
  // Reads exactly 64 bytes through a bare pointer, so kUniformSize must not shrink.
  crypto_core_ristretto255_from_hash(g.data(), Bytes(*uniform));
  return g;
}

}  // namespace

base::Result<std::string> LengthPrefixed(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view item : items) {
    if (item.size() > kItemLimit) {
      return std::unexpected(base::Errorf("pairing context item of {} bytes is over {}",
                                          item.size(), kItemLimit));
    }
    // High byte first: a length of 258 is written as 01 02.
    out.push_back(static_cast<char>(item.size() >> 8));
    out.push_back(static_cast<char>(item.size() & 0xff));
    out.append(item);
  }
  return out;
}

base::Result<ExchangeContext> ContextOf(const Binding& binding) {
  auto ad = LengthPrefixed({kBindingLabel, binding.Session, binding.Role, binding.PhoneKey});
  if (!ad) return std::unexpected(ad.error());
  return ExchangeContext{.initiator = std::string(kPhoneIdentity),
                         .responder = binding.RouterID,
                         .associated_data = std::move(*ad)};
}

std::string Confirm(std::string_view shared_key, std::string_view side) {
  return base::HmacSha256(shared_key, std::string(kConfirmPrefix) + std::string(side));
}

base::Result<RouterReply> RouterExchangeWithScalar(std::string_view code, std::string_view msg_a,
                                                   const Binding& binding,
                                                   std::string_view scalar_seed) {
  InitSodium();
  // libsodium gets pointers without lengths, so this check guarantees the 32 element bytes it
  // reads after the 16-byte salt.
  if (msg_a.size() != kMsgASize) {
    return std::unexpected(base::Errorf("msg_a is {} bytes, not {}", msg_a.size(), kMsgASize));
  }
  if (scalar_seed.size() != kUniformSize) {
    return std::unexpected(base::Error("the router's scalar needs 64 uniform bytes"));
  }
  const std::string_view salt = msg_a.substr(0, kSaltSize);
  const std::string_view phone_element = msg_a.substr(kSaltSize);
  auto ctx = ContextOf(binding);
  if (!ctx) return std::unexpected(ctx.error());
  auto generator = Generator(code, salt, *ctx);
  if (!generator) return std::unexpected(generator.error());

  std::array<unsigned char, crypto_core_ristretto255_SCALARBYTES> scalar{};
  // Reducing 64 bytes modulo the group order leaves a negligible bias, which 32 bytes would not.
  crypto_core_ristretto255_scalar_reduce(scalar.data(), Bytes(scalar_seed));
  std::array<unsigned char, kElementSize> msg_b{};
  // A seed that reduces to zero would give the identity, which libsodium reports as a failure.
  if (crypto_scalarmult_ristretto255(msg_b.data(), scalar.data(), generator->data()) != 0) {
    return std::unexpected(base::Error("the router's element is the identity"));
  }
  // Fails for an encoding that is not a group element and for a product that is the
  // identity (a phone that sent a low-order or zero element).
  std::array<unsigned char, kElementSize> shared{};
  if (crypto_scalarmult_ristretto255(shared.data(), scalar.data(), Bytes(phone_element)) != 0) {
    sodium_memzero(scalar.data(), scalar.size());
    return std::unexpected(base::Error("the phone's element is refused"));
  }
  sodium_memzero(scalar.data(), scalar.size());

  RouterReply reply{.msg_b = ElementString(msg_b)};
  // Keyed by the two messages in the order they were sent, so both sides agree on the key.
  const std::string key = base::HmacSha256(std::string(msg_a) + reply.msg_b, ElementString(shared));
  // Both values come from the same key and differ only by the side's name, so the router's value
  // sent back to it does not pass for the phone's.
  reply.confirm_router = Confirm(key, "router");
  reply.expect_phone = Confirm(key, "phone");
  return reply;
}

base::Result<RouterReply> RouterExchange(std::string_view code, std::string_view msg_a,
                                         const Binding& binding) {
  return RouterExchangeWithScalar(code, msg_a, binding, base::RandomBytes(kUniformSize));
}

}  // namespace trelm::lanpair
