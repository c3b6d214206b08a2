// Fetching a proxy-core executable from a configured address, accepted only when its
// SHA-256 is the configured one.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace trelm::provision::detail {

// GET url (http or https, redirects followed) within timeout, then the body's SHA-256 as
// 64 lower-case hex digits must equal sha256 exactly. Failures, name being "sing-box" or
// "brook": "下载 <name>: <cause>", "下载 <name>: HTTP <status>", "读 <name> 响应: <cause>",
// "<name> SHA256 不匹配: 期望 <sha256> 实得 <actual>".
// The public release download of a carried version ("sing-box" or "brook"), for when no
// address is configured. sing-box has one only on Windows; brook needs a known version.
base::Result<std::string> DefaultDownloadURL(std::string_view name, std::string_view version,
                                             std::string_view os, std::string_view arch);

base::Result<std::string> DownloadBinary(const std::string& url, const std::string& sha256,
                                         const std::string& name, base::Duration timeout);

}  // namespace trelm::provision::detail
