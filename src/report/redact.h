// What lets a problem report leave the machine: links, credentials, public addresses and host
// names in its free texts become placeholders, so the collector learns what failed without
// learning where the user goes or which servers they use.
#pragma once

#include <string>
#include <string_view>

#include "report/bundle.h"
#include "report/log_secrets.h"

namespace trelm::report {

// A redacted copy. The doctor checks' details and hints (before and after), the log lines and
// the failure's error code pass through the line redaction with one shared numbering of
// addresses; every other field is copied as it is.
// `secrets` adds the machine's own texts (its links' passwords and keys, its user) to the log
// redaction that every text passes first.
Bundle Redact(const Bundle& bundle);
Bundle Redact(const Bundle& bundle, const LogRedaction& secrets);

// One text with a numbering of its own, for callers outside a bundle.
std::string RedactLine(std::string_view text);

}  // namespace trelm::report
