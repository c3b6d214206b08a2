// The part of a hook's output that is logged: the output trimmed of white space at both ends,
// and when that is over 400 bytes, "…" and its last 400 bytes. Kept in fixed memory however
// much the hook prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::guardian {

inline constexpr std::size_t kHookOutputTail = 400;

class OutputTail {
 public:
  void Append(std::string_view bytes);
  std::string Text() const;

 private:
  void AppendByte(char c);

  bool seen_content_ = false;
  std::size_t content_size_ = 0;  // bytes from the first to the last non-space byte
  std::string tail_;              // the last bytes of that content
  std::string pending_space_;     // spaces after the last content byte, their last bytes
  std::size_t pending_size_ = 0;
};

}  // namespace trelm::guardian
