/*
 * Walks a zip archive in memory with libarchive and returns the content of the first entry whose
 * last path element matches. libarchive serves data for the entry whose header was read last, so
 * ReadEntry must run before the next header is requested.
 */
#include "provision/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace trelm::provision::detail {

namespace {

// "release/brook" gives "brook", and a directory entry such as "release/" gives an empty string.
std::string_view LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Error ZipError(archive* reader) {
  const char* text = archive_error_string(reader);
  return base::Errorf("读 zip: {}", base::Error(text != nullptr ? text : "unknown error"));
}

base::Result<std::string> ReadEntry(archive* reader, la_int64_t size_hint) {
  std::string content;
  if (size_hint > 0) content.reserve(static_cast<std::size_t>(size_hint));
  char buffer[65536];
  for (;;) {
    // Zero marks the end of the entry. A negative status discards what was collected, so a partial
    // executable is not returned.
    auto n = archive_read_data(reader, buffer, sizeof buffer);
    if (n < 0) return base::Fail(ZipError(reader));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Result<std::string> ExtractZipEntry(std::string_view archive_bytes, std::string_view name) {
  // The deleter frees the reader on every return. libarchive reads from the caller's bytes without
  // copying them, so they must outlive it.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                archive_read_free);
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) !=
      ARCHIVE_OK) {
    return base::Fail(ZipError(reader.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still comes with a usable header, so only worse statuses end the search.
    if (status < ARCHIVE_WARN) return base::Fail(ZipError(reader.get()));
    const char* path = archive_entry_pathname(entry);
    if (path != nullptr && LastElement(path) == name) {
      return ReadEntry(reader.get(), archive_entry_size(entry));
    }
  }
  return base::Fail(base::Errorf("zip 内未找到 {}", name));
}

}  // namespace trelm::provision::detail
