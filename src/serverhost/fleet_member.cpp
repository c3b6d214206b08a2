/*
 * Adds or removes fleet credentials in the core configuration from one line of JSON.
 * runFleetMember parses the whole input first, then for an add turns the store on, and only then
 * lets applyFleetMembers take the lock and edit the file. Each step returns at its first error, so
 * refused input reaches neither the store nor the configuration. The number of changes decides
 * both whether the file is rewritten and which result line is printed.
 */
#include "serverhost/fleet_member.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "serverhost/config_lock.h"
#include "srvgen/server_doc.h"

namespace trelm::serverhost {
namespace {

using nlohmann::json;

constexpr std::string_view kObjectSentence =
    "stdin must be one line of JSON {\"uuid\":...,\"hy2_password\":...}";
constexpr std::string_view kBatchSentence =
    "stdin must be one line of JSON: an object {\"uuid\":...} or a non-empty array of them";
// The core configuration is a few kilobytes per hundred users.
constexpr std::size_t kMaxCoreConfigBytes = std::size_t{16} << 20;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A missing member and one that is not a string both give an empty string. For the uuid that leads
// to a refusal; an empty hy2_password is let through.
std::string textMember(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<fleetCredential> credentialOf(const json& value) {
  if (!value.is_object()) return base::Fail(base::Error(std::string(kObjectSentence)));
  // Only the uuid is trimmed; spaces in a password may belong to it.
  fleetCredential cred{.uuid = std::string(base::TrimSpace(textMember(value, "uuid"))),
                       .hy2_password = textMember(value, "hy2_password")};
  if (!validFleetUUID(cred.uuid)) return base::Fail(base::Error("missing or invalid uuid"));
  return cred;
}

base::Result<int> applyFleetMembers(const std::vector<fleetCredential>& creds, bool add,
                                    const fleetMemberDeps& deps) {
  // Taken before the read and held until return, so no other holder of this lock can change the
  // file between reading and rewriting.
  auto lock = serverConfigLock::Acquire(deps.lock_path);
  if (!lock) return base::Fail(lock.error());
  auto previous = base::ReadFileLimited(deps.config_path, kMaxCoreConfigBytes);
  if (!previous) {
    return base::Fail(base::Errorf("reading the server sing-box config: {}", previous.error()));
  }
  auto edited = add ? srvgen::AddFleetUsers(*previous, creds) : srvgen::RemoveFleetUsers(*previous, creds);
  if (!edited) return base::Fail(base::Errorf("reading {}: {}", deps.config_path, edited.error()));
  const int changes = edited->changed;
  // Nothing changed, so the file is not rewritten and the host is not used.
  if (changes == 0) return 0;
  if (auto done = rewriteServerConfigSafely(deps.config_path, *previous, edited->doc, *deps.host);
      !done) {
    return base::Fail(done.error());
  }
  return changes;
}

// A batch reports the number changed, not the number sent: three credentials with one new give
// "members added 1". A single credential gets a sentence without a number.
std::string resultLine(const fleetMemberRequest& request, bool add, int changes) {
  if (request.batch) return fmt::format("members {} {}\n", add ? "added" : "removed", changes);
  if (add) return changes > 0 ? "member added\n" : "member already present\n";
  return changes > 0 ? "member removed\n" : "member already absent\n";
}

}  // namespace

bool validFleetUUID(std::string_view uuid) {
  // The length test also refuses the form in braces, which has 38 characters.
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !isHex(uuid[i])) return false;
  }
  return true;
}

base::Result<fleetMemberRequest> parseFleetMemberInput(std::string_view input) {
  const std::string_view trimmed = base::TrimSpace(input);
  auto tree = base::json::Parse(trimmed);
  fleetMemberRequest request;
  // The first character picks the error sentence even when parsing failed, so "[" is answered as a
  // broken batch. An element that is not an object, as in "[1]", still gets the object sentence
  // from credentialOf.
  if (trimmed.starts_with('[')) {
    if (!tree || !tree->is_array() || tree->empty()) {
      return base::Fail(base::Error(std::string(kBatchSentence)));
    }
    request.batch = true;
    for (const json& element : *tree) {
      auto cred = credentialOf(element);
      // One bad element refuses the whole batch, so no part of it is applied.
      if (!cred) return base::Fail(cred.error());
      request.credentials.push_back(std::move(*cred));
    }
    return request;
  }
  if (!tree) return base::Fail(base::Error(std::string(kObjectSentence)));
  auto cred = credentialOf(*tree);
  if (!cred) return base::Fail(cred.error());
  request.credentials.push_back(std::move(*cred));
  return request;
}

base::Result<std::string> runFleetMember(std::string_view input, bool add,
                                         const fleetMemberDeps& deps) {
  auto request = parseFleetMemberInput(input);
  if (!request) return base::Fail(request.error());
  std::string out;
  // The store comes before the edit, so its failure leaves the configuration untouched. A removal
  // does not call it, and ensure_store may then be empty.
  if (add) {
    auto note = deps.ensure_store();
    if (!note) {
      return base::Fail(base::Errorf(
          "this server's store for the fleet could not be turned on (trelm server enable-sync): "
          "{}; no credential was added",
          note.error()));
    }
    // The note goes on its own line ahead of the result line.
    if (!note->empty()) out += *note + "\n";
  }
  auto changes = applyFleetMembers(request->credentials, add, deps);
  if (!changes) return base::Fail(changes.error());
  return out + resultLine(*request, add, *changes);
}

}  // namespace trelm::serverhost
