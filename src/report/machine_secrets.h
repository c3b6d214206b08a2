// The log redaction of this machine: the configured links' passwords and keys, and the people
// whose folders and names the logs may carry (the owner the configuration records, the user
// who runs the command, the user behind sudo).
#pragma once

#include <string_view>
#include <sys/types.h>

#include "config/config.h"
#include "report/log_secrets.h"

namespace trelm::report {

// Adds what one share link (or trelm:// code) carries: the link itself, its user part and the
// pieces of it (also base64-decoded, as Shadowsocks writes it), and the values of its
// secret-bearing parameters.
void AddLinkSecrets(LogRedaction& redaction, std::string_view link);

// Adds the person with this user ID when it is one (the system's own accounts are not).
void AddPersonOf(LogRedaction& redaction, uid_t uid);

// From a parsed configuration: every link, the owner.
LogRedaction RedactionFor(const config::Config& cfg);

// From the configuration file when it can be read (nothing of it otherwise), with the owner,
// the calling user and SUDO_UID's user.
LogRedaction MachineRedaction(std::string_view config_path);

}  // namespace trelm::report
