// The management nonces: single use, valid for 30 s after issue, on the monotonic clock.
//
// A nonce carries its own proof: 8 random bytes, its issue time and 16 bytes of an HMAC over
// both and the signer it was issued to, under a key drawn when the book is made (32 bytes,
// 43 characters of URL-safe base64). Issuing stores nothing, so no number of nonce requests,
// whoever sends them, can push out the nonce a phone is about to use.
//
// What is stored are the spent nonces, until their life ends: a nonce that a trusted key's
// signature went with is kept in that key's own book (64 at most; a request beyond is
// refused); any other spent nonce is kept in a shared book of 64 whose oldest entry goes
// first, which unsigned requests can fill without touching what a key has spent.
//
// Not locked: the LAN API holds its lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/time_text.h"

namespace trelm::guardian::lan {

inline constexpr std::size_t kMaxNonces = 64;
inline constexpr auto kNonceLife = std::chrono::seconds(30);

class NonceBook {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A book with a key of its own from the system's random source.
  NonceBook();
  explicit NonceBook(std::string key);

  // A new nonce for the signer named; empty: for any signer.
  std::string Issue(std::string_view key_id, SteadyTime now);
  // True when this book issued the nonce to this signer or to any, at most 30 s ago, and it
  // was not spent yet; it is spent from now on, whatever else the request does.
  bool Spend(std::string_view key_id, std::string_view nonce, SteadyTime now);
  // Moves a nonce just spent into the book of the key that signed its request. False when
  // that book is full of nonces still alive: the request is then refused.
  bool Prove(const std::string& key_id, const std::string& nonce, SteadyTime now);

  std::size_t SharedSpent() const { return shared_.size(); }

 private:
  // Spent nonces and when each stops being valid anyway.
  using Spent = std::map<std::string, SteadyTime, std::less<>>;

  bool Genuine(std::string_view key_id, std::string_view raw, SteadyTime now) const;
  bool IsSpent(std::string_view nonce) const;
  void Prune(SteadyTime now);

  const std::string key_;
  Spent shared_;
  std::map<std::string, Spent, std::less<>> by_key_;
};

}  // namespace trelm::guardian::lan
