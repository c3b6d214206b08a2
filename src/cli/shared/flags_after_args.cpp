/*
 * Sorts a command's arguments into positional ones and flags, wherever the flags stand. Flag names
 * must be in one of the two lists passed in, and the first bad argument ends the parse with an
 * error.
 */
#include "cli/shared/flags_after_args.h"

#include <algorithm>

#include "base/quote.h"
#include "base/utf8.h"
#include "cli/shared/parser.h"

namespace trelm::cli {
namespace {

bool isOneOf(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Goes rune by rune and stops at the first one that is malformed or not printable; an empty text
// passes.
bool isPrintableText(std::string_view text) {
  while (!text.empty()) {
    auto rune = base::DecodeRune(text);
    if (!rune || !base::IsPrint(rune->rune)) return false;
    text.remove_prefix(rune->width);
  }
  return true;
}

}  // namespace

std::string shownArgument(std::string_view text) {
  if (text.size() <= base::kQuotedInputLimit && isPrintableText(text)) return std::string(text);
  return base::Quote(base::CutForMessage(text));
}

base::Result<trailingFlags> flagsAfterArgs(const std::vector<std::string>& args,
                                           const std::vector<std::string>& valued,
                                           const std::vector<std::string>& boolean) {
  trailingFlags out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is kept as a positional argument.
    if (!arg.starts_with('-') || arg == "-") {
      out.positional.push_back(arg);
      continue;
    }
    std::string_view token = arg;
    // "-name" and "--name" come out alike. For "--" the search finds nothing, and the clamp to the
    // size leaves an empty name instead of cutting too far.
    token.remove_prefix(std::min(token.find_first_not_of('-'), token.size()));
    const auto equals = token.find('=');
    const std::string name(token.substr(0, equals));
    const bool has_value = equals != std::string_view::npos;
    if (isOneOf(valued, name)) {
      if (has_value) {
        out.values[name] = std::string(token.substr(equals + 1));
      } else if (i + 1 < args.size()) {
        // The next argument is consumed whatever it looks like, so "--name -x" stores "-x".
        out.values[name] = args[++i];
      } else {
        return base::Fail(base::Errorf("--{} needs a value", name));
      }
    } else if (isOneOf(boolean, name)) {
      bool value = true;
      if (has_value && !ParseBoolValue(token.substr(equals + 1), value)) {
        return base::Fail(base::Errorf("invalid value {} for flag -{}",
                                       base::Quote(base::CutForMessage(token.substr(equals + 1))),
                                       name));
      }
      // Stored in one spelling, however the value was written; a repeated flag overwrites the
      // earlier one.
      out.values[name] = value ? "true" : "false";
    } else {
      return base::Fail(base::Errorf("unknown flag {}", shownArgument(arg)));
    }
  }
  return out;
}

}  // namespace trelm::cli
