#include "guardian/lan/nonce_book.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"

namespace trelm::guardian::lan {
namespace {

using SteadyTime = NonceBook::SteadyTime;

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kRandomBytes = 8;
constexpr std::size_t kTimeBytes = 8;
constexpr std::size_t kMacBytes = 16;
// What the MAC covers: the random bytes and the issue time.
constexpr std::size_t kHeadBytes = kRandomBytes + kTimeBytes;
constexpr std::size_t kNonceBytes = kHeadBytes + kMacBytes;

// The issue time in nanoseconds, big-endian, so that "exactly 30 s" stays exact.
std::string TimeBytes(SteadyTime t) {
  auto ticks = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  std::string bytes(kTimeBytes, '\0');
  for (std::size_t i = kTimeBytes; i-- > 0; ticks >>= 8) bytes[i] = static_cast<char>(ticks & 0xff);
  return bytes;
}

SteadyTime TimeOf(std::string_view bytes) {
  std::uint64_t ticks = 0;
  for (const char c : bytes) ticks = (ticks << 8) | static_cast<unsigned char>(c);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ticks))));
}

std::string Mac(const std::string& key, std::string_view head, std::string_view key_id) {
  std::string data(head);
  data.append(key_id);
  return base::HmacSha256(key, data).substr(0, kMacBytes);
}

// The nonce's 32 bytes; none when it is not a nonce of this form. The spent books are keyed
// by these bytes, not by the text: two spellings of the same bytes are the same nonce.
std::optional<std::string> Raw(std::string_view nonce) {
  auto raw = base::kBase64RawURL.Decode(nonce);
  if (!raw || raw->size() != kNonceBytes) return std::nullopt;
  return *raw;
}

}  // namespace

NonceBook::NonceBook() : NonceBook(base::RandomBytes(kKeyBytes)) {}

NonceBook::NonceBook(std::string key) : key_(std::move(key)) {}

std::string NonceBook::Issue(std::string_view key_id, SteadyTime now) {
  const std::string head = base::RandomBytes(kRandomBytes) + TimeBytes(now);
  return base::kBase64RawURL.Encode(head + Mac(key_, head, key_id));
}

bool NonceBook::Genuine(std::string_view key_id, std::string_view raw, SteadyTime now) const {
  const std::string_view head = raw.substr(0, kHeadBytes);
  const std::string_view mac = raw.substr(kHeadBytes);
  const SteadyTime issued = TimeOf(head.substr(kRandomBytes));
  if (issued > now || now - issued > kNonceLife) return false;
  // Computed both ways, so the time taken does not tell which a nonce was issued for.
  const bool for_signer = base::ConstantTimeEqual(mac, Mac(key_, head, key_id));
  const bool for_any = base::ConstantTimeEqual(mac, Mac(key_, head, ""));
  return for_signer || for_any;
}

bool NonceBook::IsSpent(std::string_view raw) const {
  if (shared_.contains(raw)) return true;
  return std::ranges::any_of(by_key_, [&](const auto& book) { return book.second.contains(raw); });
}

void NonceBook::Prune(SteadyTime now) {
  const auto dead = [&](const auto& item) { return item.second < now; };
  std::erase_if(shared_, dead);
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    std::erase_if(it->second, dead);
    it = it->second.empty() ? by_key_.erase(it) : std::next(it);
  }
}

bool NonceBook::Spend(std::string_view key_id, std::string_view nonce, SteadyTime now) {
  const auto raw = Raw(nonce);
  if (!raw || !Genuine(key_id, *raw, now)) return false;
  Prune(now);
  if (IsSpent(*raw)) return false;
  while (shared_.size() >= kMaxNonces) {
    shared_.erase(std::ranges::min_element(shared_, {}, [](const auto& item) { return item.second; }));
  }
  shared_.emplace(*raw, TimeOf(std::string_view(*raw).substr(kRandomBytes, kTimeBytes)) + kNonceLife);
  return true;
}

bool NonceBook::Prove(const std::string& key_id, const std::string& nonce, SteadyTime now) {
  const auto raw = Raw(nonce);
  if (!raw) return false;
  Prune(now);
  const SteadyTime dies = TimeOf(std::string_view(*raw).substr(kRandomBytes, kTimeBytes)) + kNonceLife;
  Spent& own = by_key_[key_id];
  if (own.size() >= kMaxNonces) {
    // Left where it is: spent, but in a book that may forget it sooner.
    return false;
  }
  shared_.erase(*raw);
  own.emplace(*raw, dies);
  return true;
}

}  // namespace trelm::guardian::lan
