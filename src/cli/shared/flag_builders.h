// Short builders for the flag and command records of the tree, so each table reads like the
// list of flags it is.
#pragma once

#include <string>
#include <vector>

#include "cli/parser.h"

namespace trelm::cli {

// A flag that takes a value, with the text it has when not given.
inline Flag ValueFlag(FlagType type, std::string name, std::string default_value, std::string usage) {
  return {.name = std::move(name),
          .type = type,
          .default_value = std::move(default_value),
          .usage = std::move(usage)};
}
inline Flag TextFlag(std::string name, std::string default_value, std::string usage) {
  return ValueFlag(FlagType::kText, std::move(name), std::move(default_value), std::move(usage));
}
inline Flag BoolFlag(std::string name, std::string usage) {
  return {.name = std::move(name), .type = FlagType::kBool, .usage = std::move(usage)};
}
inline Flag DurationFlag(std::string name, std::string default_value, std::string usage) {
  return ValueFlag(FlagType::kDuration, std::move(name), std::move(default_value), std::move(usage));
}
inline Flag IntFlag(std::string name, std::string default_value, std::string usage) {
  return ValueFlag(FlagType::kInt, std::move(name), std::move(default_value), std::move(usage));
}
inline Flag UintFlag(std::string name, std::string default_value, std::string usage) {
  return ValueFlag(FlagType::kUint, std::move(name), std::move(default_value), std::move(usage));
}
inline Flag ListFlag(std::string name, std::string usage) {
  return {.name = std::move(name), .type = FlagType::kList, .usage = std::move(usage)};
}

inline Flag WithAliases(Flag flag, std::vector<std::string> aliases) {
  flag.aliases = std::move(aliases);
  return flag;
}
inline Flag UsageNamesDefault(Flag flag) {
  flag.usage_names_default = true;
  return flag;
}
inline Flag Hidden(Flag flag) {
  flag.hidden = true;
  return flag;
}

// The client configuration flag most commands share: "--config", "-c".
inline Flag ClientConfigFlag(std::string usage) {
  return WithAliases(TextFlag("config", "/etc/trelm/config.yaml", std::move(usage)), {"c"});
}

// The flags of the doctor and the inspect report: the configuration and the link probe.
inline std::vector<Flag> ClientProbeFlags() {
  return {ClientConfigFlag("client config path"),
          DurationFlag("timeout", "8s", "link probe timeout"),
          TextFlag("target", "1.1.1.1:443", "link probe target"),
          BoolFlag("skip-probe", "skip the trelm:// link probe"),
          BoolFlag("json", "print machine-readable JSON")};
}

}  // namespace trelm::cli
