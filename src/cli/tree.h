// The command tree of `trelm`: one executable that is the command line, the Guardian and the
// Core. Every command is in the tree; one whose subsystem is missing says so when run.
#pragma once

#include <string>
#include <string_view>

#include "cli/parser.h"

namespace trelm::cli {

inline constexpr std::string_view kVersion = "v0.5.21";
inline constexpr std::string_view defaultConfigPath = "/etc/trelm/config.yaml";

// The version alone, or "version (commit, date)" when the build set a commit.
std::string VersionText(std::string_view version, std::string_view commit, std::string_view date);
// This build's version text, as the reports and `--version` give it.
std::string BuildVersion();

// The application: name, usage, version, root action and the 44 commands in their order.
App New();

// Prints the application help; a stray word is "unknown command: <word>".
base::Status rootAction(Invocation& inv);

}  // namespace trelm::cli
