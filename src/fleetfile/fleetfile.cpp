/*
 * Derives the fleet folder from the configuration's path and turns the shared policy in it into at
 * most one routing rule. LoadSharedRules reads the file under a size limit, decodes it and answers
 * each failure with an empty list, so a caller has no error to handle. Failures other than a
 * missing file leave a log line.
 */
#include "fleetfile/fleetfile.h"

#include <cerrno>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/system_error.h"

namespace trelm::fleetfile {

namespace {

std::string ParentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/config.yaml" the cut below would leave an empty string, so the root is returned by name.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

struct SharedPolicy {
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
};

// Unknown keys are taken without complaint; "global" is checked for its type only.
base::Result<SharedPolicy> DecodeSharedPolicy(std::string_view text) {
  auto document = base::json::Parse(text);
  if (!document) return base::Fail(document.error());
  auto fields = base::json::Fields::Of(*document, "Rules");
  if (!fields) return base::Fail(fields.error());
  SharedPolicy policy;
  bool global = false;
  if (auto read = fields->Read("global", global); !read) return base::Fail(read.error());
  if (auto read = fields->Read("direct", policy.direct); !read) return base::Fail(read.error());
  if (auto read = fields->Read("proxy", policy.proxy); !read) return base::Fail(read.error());
  return policy;
}

}  // namespace

std::string Dir(std::string_view config_path) { return ParentDir(config_path) + "/fleet"; }

std::string SharedPolicyPath(std::string_view config_path) {
  return Dir(config_path) + "/" + std::string(kSharedPolicyFile);
}

std::vector<config::Rule> LoadSharedRules(std::string_view config_path) {
  if (config_path.empty()) return {};
  const std::string path = SharedPolicyPath(config_path);
  auto text = base::ReadFileLimited(path, kMaxRecordBytes);
  if (!text) {
    // Tested before the logging below: having no policy file is a normal state.
    if (base::IsErrno(text.error(), ENOENT)) return {};
    const bool denied = base::IsErrno(text.error(), EACCES) || base::IsErrno(text.error(), EPERM);
    base::Log("fleet shared rules ignored: {} could not be read ({})", path,
              denied ? "permission denied" : "read error");
    return {};
  }
  auto policy = DecodeSharedPolicy(*text);
  if (!policy) {
    base::Log("fleet shared rules ignored: {} is not valid shared-policy JSON", path);
    return {};
  }
  // "null" and {"global":true} also end here: they decode without error but bring no patterns, and
  // a rule without patterns is not handed out.
  if (policy->direct.empty() && policy->proxy.empty()) return {};
  return {config::Rule{.direct = std::move(policy->direct), .proxy = std::move(policy->proxy)}};
}

}  // namespace trelm::fleetfile
