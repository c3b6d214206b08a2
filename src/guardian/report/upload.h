// One problem report's upload to the collector: an HTTPS POST whose body is the stored file,
// verified against the system's trust store, its answer's body closed unread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace trelm::guardian {

struct ReportUpload {
  std::string endpoint;
  std::string user_agent;
  std::string body;
  base::Duration timeout{};
};

// The answer's status code; a transport failure (time-out, refusal, a name that does not
// resolve, a certificate that does not verify) is the error.
base::Result<int> PostReport(const base::Context& ctx, const ReportUpload& upload);

// Only an https URL names a collector: a report never travels in the clear.
bool IsHTTPSEndpoint(std::string_view endpoint);

}  // namespace trelm::guardian
