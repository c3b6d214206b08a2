#include "base/value_text.h"

namespace trelm::base {

std::string ValueText(bool value) { return value ? "true" : "false"; }
std::string ValueText(std::string_view text) { return std::string(text); }
std::string ValueText(const Error& err) { return err.message(); }
std::string ValueText(const Error* err) { return err ? err->message() : "<nil>"; }
std::string ValueText(const std::optional<Error>& err) { return err ? err->message() : "<nil>"; }
std::string ValueText(Duration d) { return FormatDuration(d); }

}  // namespace trelm::base
