/*
 * Turns the bytes of an update manifest into a Manifest in a fixed order: CheckSignature on the
 * raw bytes, then Decode, then Check on the fields. A failure ends the run at that step, so a
 * caller gets either a fully checked manifest or one error. FindPackage and FindAsset look up one
 * platform in a finished manifest; since CheckEntries refuses duplicates, the first match there is
 * the only one.
 */
#include "releasemanifest/releasemanifest.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/json_syntax.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::releasemanifest {
namespace {

std::string Quoted(std::string_view text) { return base::Quote(base::CutForMessage(text)); }

base::Error DecodeFailure(base::Error cause) {
  return base::Wrap(std::move(cause), "decode update manifest");
}

base::Status CheckSignature(std::string_view manifest, std::string_view signature,
                            std::string_view public_key) {
  // Trimmed first, so a key read from a text file with a final newline still decodes.
  auto key = base::kBase64Std.Decode(base::TrimUnicodeSpace(public_key));
  if (!key) return base::Fail(base::Wrap(key.error(), "decode update public key"));
  if (key->size() != base::kEd25519PublicKeySize) {
    return base::Fail(base::Error("invalid update public key length"));
  }
  // Exactly 1048576 bytes still pass. The limit stands before the verification so that an
  // oversized manifest is not hashed.
  if (manifest.size() > kMaxManifestBytes) {
    return base::Fail(base::Errorf("update manifest of {} bytes is over the limit of {} bytes",
                                   manifest.size(), kMaxManifestBytes));
  }
  if (!base::Ed25519Verify(*key, manifest, signature)) {
    return base::Fail(base::Error("invalid update manifest signature"));
  }
  return base::Ok();
}

base::Result<Asset> ReadAsset(const base::json::Fields& fields) {
  if (auto known = fields.RefuseUnknown({"platform", "name", "sha256", "size"}); !known) {
    return base::Fail(known.error());
  }
  Asset asset;
  // The braced list runs its reads from left to right and all of them, even after one has failed;
  // FirstFailure then gets the finished results.
  return base::json::Finished(
      base::json::FirstFailure({fields.Read("platform", asset.Platform),
                                fields.Read("name", asset.Name),
                                fields.Read("sha256", asset.SHA256),
                                fields.Read("size", asset.Size)}),
      std::move(asset));
}

base::Result<Manifest> ReadManifest(const base::json::Fields& fields) {
  if (auto known = fields.RefuseUnknown({"version", "assets", "packages"}); !known) {
    return base::Fail(known.error());
  }
  Manifest manifest;
  return base::json::Finished(
      base::json::FirstFailure(
          {fields.Read("version", manifest.Version),
           base::json::ReadRecords(fields, "assets", "Asset", ReadAsset, manifest.Assets),
           base::json::ReadRecords(fields, "packages", "Asset", ReadAsset, manifest.Packages)}),
      std::move(manifest));
}

// One JSON object with nothing but white space after it.
base::Result<Manifest> Decode(std::string_view bytes) {
  auto length = base::json::FirstValueLength(bytes);
  if (!length) return base::Fail(DecodeFailure(length.error()));
  nlohmann::json tree;
  auto fields = base::json::ParseFields(bytes.substr(0, *length), "Manifest", tree);
  if (!fields) return base::Fail(DecodeFailure(fields.error()));
  auto manifest = ReadManifest(*fields);
  if (!manifest) return base::Fail(DecodeFailure(manifest.error()));
  // With a second object on the next line the first value is fine and the rest is a newline and
  // "{}", which is refused. An empty rest passes, since all_of is true for an empty range.
  const std::string_view rest = bytes.substr(*length);
  const bool only_space = std::ranges::all_of(
      rest, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (!only_space) return base::Fail(base::Error("decode update manifest: trailing JSON"));
  return manifest;
}

base::Status CheckEntries(const std::vector<Asset>& entries) {
  // The views point into the entries, which stay unchanged while the set exists. The set is new
  // for each call, so a platform may stand in both Assets and Packages but only once in each.
  std::set<std::string_view> platforms;
  for (const Asset& entry : entries) {
    // The trimming serves this test only: the stored values keep their spaces, and " darwin/amd64"
    // counts as another platform than "darwin/amd64".
    if (base::TrimUnicodeSpace(entry.Platform).empty() ||
        base::TrimUnicodeSpace(entry.Name).empty()) {
      return base::Fail(base::Error("update manifest asset missing platform or name"));
    }
    if (!platforms.insert(entry.Platform).second) {
      return base::Fail(
          base::Errorf("update manifest has duplicate platform {}", Quoted(entry.Platform)));
    }
    // Two digits per byte give 2 * 32 = 64. The length needs its own test because a shorter text
    // can be valid hexadecimal too.
    if (entry.SHA256.size() != 2 * base::kSha256Size) {
      return base::Fail(
          base::Errorf("update manifest asset {} has invalid SHA256", Quoted(entry.Name)));
    }
    if (auto digest = base::HexDecode(entry.SHA256); !digest) {
      return base::Fail(base::Errorf("update manifest asset {} has invalid SHA256: {}",
                                     Quoted(entry.Name), digest.error()));
    }
    if (entry.Size <= 0) {
      return base::Fail(
          base::Errorf("update manifest asset {} has invalid size", Quoted(entry.Name)));
    }
  }
  return base::Ok();
}

base::Status Check(const Manifest& manifest) {
  if (base::TrimUnicodeSpace(manifest.Version).empty()) {
    return base::Fail(base::Error("update manifest missing version"));
  }
  // Assets must hold at least one entry; Packages may be empty or absent, and CheckEntries then
  // succeeds without looking at anything.
  if (manifest.Assets.empty()) return base::Fail(base::Error("update manifest has no assets"));
  if (auto assets = CheckEntries(manifest.Assets); !assets) return assets;
  return CheckEntries(manifest.Packages);
}

// The pointer leads into the caller's vector and is null when nothing matches; both callers copy
// the entry out at once.
const Asset* FindIn(const std::vector<Asset>& entries, std::string_view platform) {
  const auto found = std::ranges::find(entries, platform, &Asset::Platform);
  return found == entries.end() ? nullptr : &*found;
}

}  // namespace

base::Result<Manifest> ParseAndVerify(std::string_view manifest, std::string_view signature,
                                      std::string_view public_key) {
  if (auto verified = CheckSignature(manifest, signature, public_key); !verified) {
    return base::Fail(verified.error());
  }
  auto decoded = Decode(manifest);
  if (!decoded) return decoded;
  if (auto checked = Check(*decoded); !checked) return base::Fail(checked.error());
  return decoded;
}

base::Result<Asset> FindPackage(const Manifest& manifest, std::string_view platform) {
  if (const Asset* found = FindIn(manifest.Packages, platform)) return *found;
  return base::Fail(base::Errorf("update manifest has no package for {}", Quoted(platform)));
}

base::Result<Asset> FindAsset(const Manifest& manifest, std::string_view platform) {
  if (const Asset* found = FindIn(manifest.Assets, platform)) return *found;
  return base::Fail(base::Errorf("update manifest has no asset for {}", Quoted(platform)));
}

}  // namespace trelm::releasemanifest
