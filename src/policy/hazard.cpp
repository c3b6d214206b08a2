#include "policy/hazard.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "route/domain_set.h"

namespace trelm::policy {
namespace {

// Platforms where a stranger can get a subdomain of these suffixes for a bucket, site,
// function or app of their own.
const route::DomainSet& HazardSuffixes() {
  static const route::DomainSet suffixes = route::NewDomainSet({
      // mainland China
      "aliyuncs.com",       // Alibaba Cloud OSS buckets, function compute
      "myqcloud.com",       // Tencent Cloud COS buckets
      "bcebos.com",         // Baidu Cloud object storage
      "myhuaweicloud.com",  // Huawei Cloud OBS buckets
      "clouddn.com",        // Qiniu test domains
      "ksyuncs.com",        // Kingsoft Cloud object storage
      "volces.com",         // Volcengine object storage
      "gitee.io",           // Gitee Pages
      // elsewhere
      "amazonaws.com",          // S3 buckets, API gateways, load balancers
      "cloudfront.net",         // CloudFront distributions
      "blob.core.windows.net",  // Azure blob storage accounts
      "azurewebsites.net",      // Azure App Service sites
      "storage.googleapis.com", // Google Cloud Storage buckets
      "appspot.com",            // Google App Engine apps
      "github.io",              // GitHub Pages
      "netlify.app",            // Netlify sites
      "vercel.app",             // Vercel deployments
      "pages.dev",              // Cloudflare Pages
      "workers.dev",            // Cloudflare Workers
  });
  return suffixes;
}

std::string Normalize(std::string_view pattern) {
  std::string name = base::ToLower(base::TrimSpace(pattern));
  if (name.ends_with('.')) name.pop_back();
  if (name.starts_with("*.")) name.erase(0, 2);
  return name;
}

}  // namespace

DirectHazard DirectRuleHazard(std::string_view pattern) {
  std::string name = Normalize(pattern);
  if (name.empty() || !HazardSuffixes().Match(name)) return {};
  return DirectHazard{.Hazard = true, .Reason = std::string(kHazardReason), .Suggestion = std::string(kHazardSuggestion)};
}

bool DirectRisk(std::string_view domain) { return DirectRuleHazard(domain).Hazard; }

}  // namespace trelm::policy
