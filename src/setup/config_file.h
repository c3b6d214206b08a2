// Reading the configuration as a YAML document and writing it back durably.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "yaml/document.h"

namespace trelm::setup {

// The file's bytes: "reading the config <path>: <cause>".
base::Result<std::string> ReadConfig(std::string_view path);

// The file as a document whose top is a mapping: "parsing the config <path>: <cause>",
// "the config <path> is not a YAML mapping".
base::Result<yaml::Document> LoadConfig(std::string_view path);

// Replaces the file through a flushed side file and a rename, keeping its permission bits
// (0600 for a file that is not there yet).
base::Status WriteConfig(std::string_view path, std::string_view text);

}  // namespace trelm::setup
