// `trelm logs`: the client's logs through the Guardian for an ordinary user, from the files for
// root, as text, as a report an agent reads, or followed, or archived.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "cli/checks/log_archive.h"
#include "cli/shared/parser.h"
#include "report/log_secrets.h"

namespace trelm::cli {

struct clientLogsDeps {
  std::function<bool()> privileged;
  std::function<base::Result<std::string>(const base::Context&, int lines)> guardian;
  std::function<base::Result<std::string>(int lines)> files;
  // This machine's: its configured links' secrets and its people.
  report::LogRedaction redaction;
};

clientLogsDeps defaultClientLogsDeps();

// Every path's text passes through the log redaction, so no secret or personal path is printed.
base::Result<std::string> clientLogsText(const base::Context& ctx, int lines, const clientLogsDeps& deps);

base::Status logsActionWith(Invocation& inv, const clientLogsDeps& logs, const logArchiveDeps& archive);
base::Status logsAction(Invocation& inv);

}  // namespace trelm::cli
