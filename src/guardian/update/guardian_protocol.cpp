/*
 * Streams a gzip-compressed tar once to find a processor's metadata entry and the number in it.
 * requiredGuardianProtocol selects and bounds the entry, and EntryProtocol parses its JSON. The
 * walk goes on to the archive's end after a match, so a duplicate or a later read error still
 * fails the call.
 */
#include "guardian/update/guardian_protocol.h"

#include <optional>
#include <string>

#include "base/json_reader.h"
#include "guardian/update/update_error.h"
#include "install/gzip_stream.h"
#include "install/macos_package.h"
#include "install/tar_stream.h"

namespace trelm::guardian {
namespace {

constexpr std::int64_t kMaxEntryBytes = 4096;

base::Result<std::int64_t> EntryProtocol(const std::string& content) {
  const auto invalid = [] { return base::Fail(updateError("guardian_protocol_metadata_invalid")); };
  nlohmann::json tree;
  auto fields = base::json::ParseFields(content, "guardianUpdateMetadata", tree);
  // Syntax errors and unknown keys end in the same code; the parser's own cause is dropped.
  if (!fields || !fields->RefuseUnknown({"guardian_protocol"})) return invalid();
  auto protocol = fields->Get<std::int64_t>("guardian_protocol");
  if (!protocol || *protocol <= 0) return invalid();
  return *protocol;
}

}  // namespace

base::Result<std::int64_t> requiredGuardianProtocol(std::string_view package, std::string_view processor) {
  const std::string wanted = "trelm-macos-" + std::string(processor) + "/guardian-update.json";
  auto gzip = install::gzipStream::Open(package, install::kMaxMacOSPackageBytes + install::kMacOSPackageHeaderRoom);
  if (!gzip) return base::Fail(gzip.error());
  install::tarStream tar(*gzip);
  std::optional<std::int64_t> found;
  for (;;) {
    auto entry = tar.Next();
    if (!entry) return base::Fail(entry.error());
    if (!*entry) break;
    if ((*entry)->name != wanted) continue;
    // The size is checked before ReadContent, so an oversized entry is never loaded: 4096 bytes
    // pass, 4097 fail. A set found means an earlier match.
    if (found || (*entry)->kind != install::tarKind::kRegular || (*entry)->size < 1 || (*entry)->size > kMaxEntryBytes) {
      return base::Fail(updateError("guardian_protocol_metadata_invalid"));
    }
    auto content = tar.ReadContent();
    if (!content) return base::Fail(content.error());
    auto protocol = EntryProtocol(*content);
    if (!protocol) return protocol;
    found = *protocol;
  }
  return found.value_or(1);
}

}  // namespace trelm::guardian
