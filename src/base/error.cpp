/*
 * Searches, wraps and joins errors: causes form a tree that Is walks depth first, while Wrap and
 * Join copy the causes' messages into the new text.
 */
#include "base/error.h"

namespace trelm::base {

bool Is(const Error& err, const Sentinel& sentinel) {
  if (err.sentinel() == &sentinel) return true;
  for (const auto& cause : err.causes()) {
    if (Is(*cause, sentinel)) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view step) {
  // Reads the message before the cause is moved from below.
  Error wrapped(std::string(step) + ": " + cause.message());
  wrapped.WithCause(std::move(cause));
  return wrapped;
}

Error Join(std::vector<Error> errors) {
  std::string text;
  for (const auto& err : errors) {
    if (!text.empty()) text += '\n';
    text += err.message();
  }
  Error joined(std::move(text));
  for (auto& err : errors) joined.WithCause(std::move(err));
  return joined;
}

}  // namespace trelm::base
