/*
 * Turns errno values into errors that hold both a readable text and the number, so callers can
 * test the cause without comparing words.
 */
#include "base/system_error.h"

#include <cctype>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace trelm::base {

Error ErrnoError(int err) {
  std::string text = std::strerror(err);
  // The C library capitalises its texts; the product's messages use lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // "No such file" becomes "no such file", while a text that opens with two capitals, as an
    // abbreviation does, is left alone.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  Error error(std::move(text));
  error.WithDetail(Errno{err});
  return error;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoError(err));
}

bool IsErrno(const Error& err, int value) {
  const Errno* found = As<Errno>(err);
  // An error that carries no Errno matches no value, not even 0.
  return found != nullptr && found->value == value;
}

}  // namespace trelm::base
