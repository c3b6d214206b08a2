// Error values: a message, the errors it wraps, and an optional sentinel identity
// that callers test with Is() instead of comparing texts.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trelm::base {

// A named failure that callers tell apart by identity. Declare one per failure:
//   inline const base::Sentinel ErrBlocked{"blocked"};
class Sentinel {
 public:
  explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel's own error: its message is the sentinel's text.
  Error(const Sentinel& sentinel) : message_(sentinel.text()), sentinel_(&sentinel) {}

  // The whole text, causes included.
  const std::string& message() const { return message_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const std::vector<std::shared_ptr<const Error>>& causes() const { return causes_; }

  Error& WithCause(Error cause) {
    causes_.push_back(std::make_shared<const Error>(std::move(cause)));
    return *this;
  }
  // Marks this error as the sentinel's without changing its text.
  Error& WithSentinel(const Sentinel& sentinel) {
    sentinel_ = &sentinel;
    return *this;
  }
  // Attaches a typed payload that As<T>() finds through the chain.
  template <typename T>
  Error& WithDetail(T detail) {
    detail_ = std::move(detail);
    return *this;
  }
  const std::any& detail() const { return detail_; }

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::vector<std::shared_ptr<const Error>> causes_;
  std::any detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const Sentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}
inline Status Ok() { return {}; }

// True when err or any error it wraps is the sentinel's.
bool Is(const Error& err, const Sentinel& sentinel);

// The first payload of type T in the chain, or null.
template <typename T>
const T* As(const Error& err) {
  if (const T* found = std::any_cast<T>(&err.detail())) return found;
  for (const auto& cause : err.causes()) {
    if (const T* found = As<T>(*cause)) return found;
  }
  return nullptr;
}

// "step: cause", keeping cause testable.
Error Wrap(Error cause, std::string_view step);

// All errors, one message per line; each stays testable with Is().
Error Join(std::vector<Error> errors);

namespace detail {
template <typename T>
void CollectCause(Error& out, const T& arg) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) out.WithCause(arg);
}
}  // namespace detail

// Formats like fmt::format; every Error argument is printed as its message and kept
// as a cause, so "start Core: {}" with an error behaves as "%w" does.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error err(fmt::format(format, std::forward<Args>(args)...));
  (detail::CollectCause(err, args), ...);
  return err;
}

}  // namespace trelm::base

template <>
struct fmt::formatter<trelm::base::Error> : fmt::formatter<std::string_view> {
  auto format(const trelm::base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
