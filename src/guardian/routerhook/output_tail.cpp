/*
 * Keeps the end of a hook's output as it streams in, holding white space back until a later
 * content byte proves it is not trailing.
 */
#include "guardian/routerhook/output_tail.h"

namespace trelm::guardian {
namespace {

// One byte more than the tail, so "over 400" can be told from "exactly 400".
constexpr std::size_t kKept = kHookOutputTail + 1;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims only beyond twice n, so that the erasing stays cheap per byte: with n = 401 the string
// grows to 803 and drops to 401.
void KeepLast(std::string& s, std::size_t n) {
  if (s.size() > 2 * n) s.erase(0, s.size() - n);
}

}  // namespace

void OutputTail::Append(std::string_view bytes) {
  for (char c : bytes) AppendByte(c);
}

void OutputTail::AppendByte(char c) {
  if (IsSpace(c)) {
    if (!seen_content_) return;
    pending_space_.push_back(c);
    ++pending_size_;
    KeepLast(pending_space_, kKept);
    return;
  }
  seen_content_ = true;
  content_size_ += pending_size_ + 1;
  tail_.append(pending_space_.size() > kKept ? pending_space_.substr(pending_space_.size() - kKept)
                                             : pending_space_);
  pending_space_.clear();
  pending_size_ = 0;
  tail_.push_back(c);
  KeepLast(tail_, kKept);
}

std::string OutputTail::Text() const {
  // The full count decides, since tail_ may hold up to 802 bytes.
  if (content_size_ <= kHookOutputTail) return tail_.substr(tail_.size() - content_size_);
  return "…" + tail_.substr(tail_.size() - kHookOutputTail);
}

}  // namespace trelm::guardian
