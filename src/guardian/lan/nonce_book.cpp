#include "guardian/lan/nonce_book.h"

#include <algorithm>

namespace trelm::guardian::lan {

void NonceBook::Prune(TimePoint now) {
  std::erase_if(issued_, [&](const auto& item) { return now - item.second > kNonceLife; });
}

void NonceBook::Issue(const std::string& nonce, TimePoint now) {
  Prune(now);
  while (issued_.size() >= kMaxNonces) {
    issued_.erase(std::ranges::min_element(issued_, {}, [](const auto& item) { return item.second; }));
  }
  issued_[nonce] = now;
}

bool NonceBook::Consume(const std::string& nonce, TimePoint now) {
  const auto found = issued_.find(nonce);
  if (found == issued_.end()) return false;
  const TimePoint issued = found->second;
  issued_.erase(found);
  return now - issued <= kNonceLife;
}

}  // namespace trelm::guardian::lan
