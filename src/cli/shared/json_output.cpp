/*
 * Encodes a JSON value to text first and then writes it to a C or C++ stream, reporting encoding
 * and write errors alike.
 */
#include "cli/shared/json_output.h"

#include <cerrno>

#include "base/json_writer.h"
#include "base/system_error.h"

namespace trelm::cli {

base::Status writeJSON(std::FILE* out, const base::json::Value& value) {
  auto text = base::json::Encode(
      value, {.indent = "  ", .escape_html = false, .trailing_newline = true});
  if (!text) return base::Fail(text.error());
  // Buffered bytes may fail only when flushed, so both calls are checked before errno is read.
  if (std::fwrite(text->data(), 1, text->size(), out) != text->size() || std::fflush(out) != 0) {
    return base::Fail(base::Errorf("write: {}", base::ErrnoError(errno)));
  }
  return base::Ok();
}

base::Status writeJSON(std::ostream& out, const base::json::Value& value) {
  auto text = base::json::Encode(
      value, {.indent = "  ", .escape_html = false, .trailing_newline = true});
  if (!text) return base::Fail(text.error());
  out << *text << std::flush;
  // A stream keeps no error number, hence the fixed text.
  if (!out) return base::Fail(base::Error("write: output closed"));
  return base::Ok();
}

}  // namespace trelm::cli
