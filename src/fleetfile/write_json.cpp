/*
 * Encodes a JSON value to text, makes the target's folder and hands the text to the atomic file
 * writer, in that order, so a value that cannot be encoded fails before the file system is
 * touched.
 */
#include "fleetfile/write_json.h"

#include <string>

#include "base/dir.h"
#include "base/file.h"
#include "base/json_writer.h"

namespace trelm::fleetfile {
namespace {

// A bare name gives "." and "/a.json" gives "/", so the folder is never an empty string.
std::string_view Folder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Status WriteJSONAtomic(std::string_view path, const base::json::Value& value, std::uint32_t mode) {
  auto text = base::json::Encode(value, {.indent = "  ", .trailing_newline = true});
  if (!text) return base::Fail(text.error());
  if (auto made = base::MkdirAll(Folder(path), 0700); !made) return base::Fail(made.error());
  return base::WriteFileAtomic(path, *text,
                               {.mode = mode,
                                .temp_prefix = "." + std::string(BaseName(path)) + ".tmp-",
                                .temp_suffix = ""});
}

}  // namespace trelm::fleetfile
