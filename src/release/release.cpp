/*
 * Reads, checks and writes the JSON record that ties a release's version and platform to the
 * SHA-256 of its assets, and compares a platform or an asset's bytes with it. Load goes through
 * Parse, which decodes the record and then checks its values. Write sends its own encoded text
 * through Parse before touching the target. MatchesPlatform and VerifyAsset work on the Info they
 * are given and do not repeat those checks.
 */
#include "release/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_syntax.h"
#include "base/json_writer.h"
#include "base/quote.h"

namespace trelm::release {
namespace {

// Cutting comes before quoting, so a long text still ends with its closing quote.
std::string Quoted(std::string_view text) { return base::Quote(base::CutForMessage(text)); }

// Marks failures of decoding; the errors from Check name the offending field themselves and go
// without this prefix.
base::Error Invalid(base::Error cause) { return base::Wrap(std::move(cause), "release metadata invalid"); }

// The record as the JSON decoder sees it: the first value only, unknown keys refused.
base::Result<Info> Decode(std::string_view bytes) {
  auto length = base::json::FirstValueLength(bytes);
  if (!length) return base::Fail(Invalid(length.error()));
  // Only the measured span is parsed, so bytes after the first value are ignored.
  auto document = base::json::Parse(bytes.substr(0, *length));
  if (!document) return base::Fail(Invalid(document.error()));
  auto fields = base::json::Fields::Of(*document, "Info");
  if (!fields) return base::Fail(Invalid(fields.error()));
  if (auto known = fields->RefuseUnknown({"schema_version", "version", "platform", "assets"});
      !known) {
    return base::Fail(Invalid(known.error()));
  }
  Info info;
  // All four reads run before FirstFailure picks the earliest error in this order; a partly filled
  // info is then dropped.
  auto read = base::json::FirstFailure({fields->Read("schema_version", info.SchemaVersion),
                                        fields->Read("version", info.Version),
                                        fields->Read("platform", info.Platform),
                                        fields->Read("assets", info.Assets)});
  if (!read) return base::Fail(Invalid(read.error()));
  return info;
}

// SHA-256 has 32 bytes, so 64 hex digits pass, while 62 decode to 31 bytes and fail.
bool IsDigest(std::string_view text) {
  auto digest = base::HexDecode(text);
  return digest && digest->size() == base::kSha256Size;
}

// A record without assets is refused, since it could not vouch for any file.
base::Status CheckAssets(const Info& info) {
  if (info.Assets.empty()) return base::Fail(base::Error("release assets empty"));
  for (const auto& [name, digest] : info.Assets) {
    if (name.empty()) return base::Fail(base::Error("release asset name empty"));
    if (!IsDigest(digest)) {
      return base::Fail(base::Errorf("release asset {} digest invalid", Quoted(name)));
    }
  }
  return base::Ok();
}

base::Status Check(const Info& info) {
  // The schema comes first, so a record of another schema is reported as that and not as an empty
  // field.
  if (info.SchemaVersion != SchemaVersion) {
    return base::Fail(base::Errorf("release schema_version {} unsupported", info.SchemaVersion));
  }
  if (info.Version.empty()) return base::Fail(base::Error("release version empty"));
  if (info.Platform.empty()) return base::Fail(base::Error("release platform empty"));
  return CheckAssets(info);
}

base::Result<std::string> Encode(const Info& info) {
  // Sorting by name makes the text independent of the order in which the map yields its assets.
  base::json::Object assets(base::json::Object::Order::kSorted);
  for (const auto& [name, digest] : info.Assets) assets.Add(name, digest);
  base::json::Object record;
  record.Add("schema_version", info.SchemaVersion)
      .Add("version", info.Version)
      .Add("platform", info.Platform)
      .Add("assets", std::move(assets));
  return base::json::Encode(record, {.indent = "  ", .trailing_newline = true});
}

// Creates the file with mode 0644 or truncates it in place, keeping an existing file's mode.
base::Status WriteBytes(std::string_view path, std::string_view bytes) {
  const std::string target(path);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", target, errno));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call has written nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is saved first.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", target, err));
    }
    // write may take fewer bytes than offered: if 4 of 10 are accepted, the next round starts at
    // the fifth.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Fail(base::PathError("close", target, errno));
  return base::Ok();
}

}  // namespace

base::Result<Info> Parse(std::string_view bytes) {
  auto info = Decode(bytes);
  if (!info) return info;
  if (auto checked = Check(*info); !checked) return base::Fail(checked.error());
  return info;
}

base::Result<Info> Load(std::string_view path) {
  auto bytes = base::ReadFileLimited(path, kMaxRecordBytes);
  if (!bytes) return base::Fail(bytes.error());
  return Parse(*bytes);
}

base::Status Write(std::string_view path, const Info& info) {
  auto bytes = Encode(info);
  if (!bytes) return base::Fail(bytes.error());
  // Reading the encoded text back applies the same rules as Load, and it must precede WriteBytes
  // because opening the target empties it.
  if (auto parsed = Parse(*bytes); !parsed) return base::Fail(parsed.error());
  return WriteBytes(path, *bytes);
}

base::Status MatchesPlatform(const Info& info, std::string_view os, std::string_view processor) {
  // The comparison is exact: "linux" and "amd64" match only the text "linux/amd64".
  const std::string expected = std::string(os) + "/" + std::string(processor);
  if (info.Platform == expected) return base::Ok();
  return base::Fail(base::Errorf("release platform {} does not match {}", Quoted(info.Platform),
                                 Quoted(expected)));
}

base::Status VerifyAsset(const Info& info, std::string_view name, std::string_view bytes) {
  const auto asset = info.Assets.find(std::string(name));
  // An asset the record does not list is an error, so a misspelled name cannot pass as verified.
  if (asset == info.Assets.end()) {
    return base::Fail(base::Errorf("release has no asset {}", Quoted(name)));
  }
  // The digest is decoded again because an Info built by the caller may not have gone through
  // Parse.
  auto digest = base::HexDecode(asset->second);
  if (!digest) return base::Fail(base::Errorf("release asset {} digest invalid", Quoted(name)));
  // The size test comes first, so ConstantTimeEqual only ever compares two 32-byte values.
  if (digest->size() != base::kSha256Size ||
      !base::ConstantTimeEqual(*digest, base::Sha256(bytes))) {
    return base::Fail(base::Errorf("release asset {} digest mismatch", Quoted(name)));
  }
  return base::Ok();
}

}  // namespace trelm::release
