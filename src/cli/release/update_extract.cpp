// The executable inside a release archive: libarchive reads a zip for Windows and a
// gzip-compressed tar for every other system, from memory.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/strings.h"
#include "cli/release/update.h"

namespace trelm::cli {
namespace {

using archiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

base::Error archiveError(archive* reader) {
  // libarchive gives null when it has recorded no message for the reader.
  const char* text = archive_error_string(reader);
  return base::Error(text != nullptr ? text : "unknown error");
}

// The part after the last of the separators.
std::string_view baseName(std::string_view path, std::string_view separators) {
  const std::size_t cut = path.find_last_of(separators);
  // "bin/trelm" gives "trelm", a path without a separator is returned whole, and one that ends in
  // a separator gives an empty name.
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The current entry's bytes; a member that unpacks past what any release holds is refused.
base::Result<std::string> readEntry(archive* reader) {
  std::string content;
  char buffer[64 << 10];
  for (;;) {
    const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    if (n < 0) return base::Fail(archiveError(reader));
    if (n == 0) return content;
    // Checked before the append, so the content in memory never grows past the limit. The count is
    // of unpacked bytes, because a small archive can unpack to a very large member.
    if (content.size() + static_cast<std::size_t>(n) > kMaxReleaseDownloadBytes) {
      return base::Fail(base::Errorf("the entry unpacks to more than {} bytes", kMaxReleaseDownloadBytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool gzipMagic(std::string_view data) { return data.size() >= 2 && data[0] == '\x1f' && data[1] == '\x8b'; }

}  // namespace

base::Result<std::string> extractTrelmFromReleaseAsset(std::string_view data, std::string_view goos) {
  // Any other system name, known or not, is read as a gzip-compressed tar.
  if (goos == "windows") return extractTrelmExeFromZip(data);
  return extractTrelmFromTarGz(data);
}

base::Result<std::string> extractTrelmExeFromZip(std::string_view data) {
  // The reader is freed on every return. It reads straight from `data`, which must stay valid
  // until then.
  archiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Fail(base::Errorf("reading the zip: {}", archiveError(reader.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse: a warning still leaves a usable entry, while
    // anything below it ends the search with an error.
    if (status < ARCHIVE_WARN) return base::Fail(base::Errorf("reading the zip: {}", archiveError(reader.get())));
    const char* path = archive_entry_pathname(entry);
    // Both slashes separate folders here, and letter case is ignored, so "pkg\Trelm.EXE" matches.
    // Directories are passed over even under that name.
    if (path == nullptr || archive_entry_filetype(entry) == AE_IFDIR ||
        !base::EqualFold(baseName(path, "/\\"), "trelm.exe")) {
      continue;
    }
    // The first match decides: if it cannot be read, the call fails and does not look for another.
    auto content = readEntry(reader.get());
    if (!content) return base::Fail(base::Errorf("opening trelm.exe in the zip: {}", content.error()));
    return content;
  }
  return base::Fail(base::Error("no trelm.exe was found inside the package"));
}

base::Result<std::string> extractTrelmFromTarGz(std::string_view data) {
  // libarchive also accepts data with no compression, so without this test a plain tar would be
  // read as if it were a valid package.
  if (!gzipMagic(data)) return base::Fail(base::Errorf("decompressing gzip: {}", base::Error("gzip: invalid header")));
  archiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Fail(base::Errorf("decompressing gzip: {}", archiveError(reader.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // The gzip data is unpacked as the headers are read, so damage further into the stream can
    // show up here and not at the open.
    if (status < ARCHIVE_WARN) return base::Fail(base::Errorf("reading the tar: {}", archiveError(reader.get())));
    const char* path = archive_entry_pathname(entry);
    // A hard link reads as a regular file of no bytes: only a real member is taken.
    if (path == nullptr || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        baseName(path, "/") != "trelm") {
      continue;
    }
    auto content = readEntry(reader.get());
    if (!content) return base::Fail(base::Errorf("reading the tar: {}", content.error()));
    return content;
  }
  // Reached when the archive was read to its end without a match, which keeps a package with no
  // executable apart from a damaged one.
  return base::Fail(base::Error("no trelm binary was found inside the package"));
}

}  // namespace trelm::cli
