// Loading the client configuration as an editable YAML document and writing it back
// durably: a side file beside it, flushed, renamed over it, and the folder flushed. Edits
// splice the original text, so comments, key order and unknown keys survive.
#pragma once

#include <string>
#include <string_view>

#include <optional>

#include "base/error.h"
#include "setup/config_lock.h"
#include "yaml/document.h"

namespace trelm::setup {

// The file could not be read, is not YAML or has no mapping at its top.
inline const base::Sentinel ErrConfigUnreadable{"the config could not be read"};
// The edited file could not be put in place.
inline const base::Sentinel ErrConfigUnwritable{"the config could not be written"};

// The file's bytes: "reading the config <path>: <cause>", also ErrConfigUnreadable.
base::Result<std::string> ReadConfig(std::string_view path);

class ConfigFile {
 public:
  // "reading the config %s: %w", "parsing the config %s: %w" or
  // "the config %s is not a YAML mapping", each also ErrConfigUnreadable.
  static base::Result<ConfigFile> Load(std::string_view path);
  // The same of bytes already read from path.
  static base::Result<ConfigFile> Parse(std::string_view path, std::string bytes);
  // Load for a read-modify-write: the file's ConfigLock is held from before the read until
  // this object goes. When the lock cannot be had, a failing read is reported first.
  static base::Result<ConfigFile> Edit(std::string_view path);
  // Edit, but a file that does not exist or holds only white space starts as an empty
  // mapping.
  static base::Result<ConfigFile> EditOrEmpty(std::string_view path);

  yaml::Document& document() { return document_; }
  const yaml::Node& root() const { return document_.root().Resolved(); }
  const std::string& path() const { return path_; }

  // The document's bytes through the side file "<path>.tmp"; failures are also
  // ErrConfigUnwritable.
  base::Status Write() const;

 private:
  ConfigFile(std::string path, yaml::Document document)
      : path_(std::move(path)), document_(std::move(document)) {}

  std::string path_;
  yaml::Document document_;
  std::optional<ConfigLock> lock_;
};

// The durable replacement of the file at path with bytes (mode 0600).
base::Status WriteConfigBytes(std::string_view path, std::string_view bytes);

// The value text of a scalar node, else empty (also for no node).
std::string ScalarValue(const yaml::Node* node);

}  // namespace trelm::setup
