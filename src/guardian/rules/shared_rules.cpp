/*
 * Builds the listing's view of the fleet's shared rules. The member record is read first and
 * decides whether there is anything to show; only then are the shared rules loaded and flattened
 * into one direct and one proxy list. Failures end in an empty view, so the caller has no error to
 * handle.
 */
#include "guardian/rules/shared_rules.h"

#include <cerrno>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/roles.h"

namespace trelm::guardian {
namespace {

constexpr std::size_t kMaxMemberRecordBytes = 1 << 20;

}  // namespace

// A missing admin, or one that isn't a string, gives "" and not an error.
base::Result<std::string> MemberRecordAdmin(std::string_view bytes) {
  auto tree = base::json::Parse(bytes);
  if (!tree || !tree->is_object()) return base::Fail(base::Error("member.json is not valid JSON"));
  auto admin = tree->find("admin");
  return admin != tree->end() && admin->is_string() ? admin->get<std::string>() : std::string();
}

SharedRulesView MemberSharedRules(std::string_view config_path) {
  const std::string path = fleetfile::MemberStatePath(config_path);
  auto bytes = base::ReadFileLimited(path, kMaxMemberRecordBytes);
  if (!bytes) {
    // ENOENT is the ordinary case of a Mac outside a fleet, so it isn't logged.
    if (!base::IsErrno(bytes.error(), ENOENT)) base::Log("guardian_rules_member_state_unreadable err={}", bytes.error());
    return {};
  }
  auto admin = MemberRecordAdmin(*bytes);
  if (!admin) {
    base::Log("guardian_rules_member_state_unreadable err={}", admin.error());
    return {};
  }
  SharedRulesView view;
  view.from = std::move(*admin);
  for (const config::Rule& rule : fleetfile::LoadSharedRules(config_path)) {
    view.direct.insert(view.direct.end(), rule.direct.begin(), rule.direct.end());
    view.proxy.insert(view.proxy.end(), rule.proxy.begin(), rule.proxy.end());
  }
  return view;
}

}  // namespace trelm::guardian
