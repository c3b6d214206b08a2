// Runs a callable at scope exit unless dismissed:
//   base::Defer close_fd([&] { ::close(fd); });
#pragma once

#include <utility>

namespace trelm::base {

template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace trelm::base
