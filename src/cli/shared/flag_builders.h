// Short builders for the flag and command records of the tree, so each table reads like the
// list of flags it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/shared/parser.h"
#include "cli/shared/unavailable.h"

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

// Categories that commands of more than one family share: the help lists each as one group.
inline constexpr std::string_view kDiagnoseCategory = "Diagnose";
inline constexpr std::string_view kServerSideCategory = "Server side";

// A Diagnose command; until its action is set it says it is missing from this build.
inline Command diagnoseCommand(std::string word, std::string usage, std::vector<Flag> flags) {
  return Command{
      .word = word,
      .usage = std::move(usage),
      .category = std::string(kDiagnoseCategory),
      .flags = std::move(flags),
      .action = unavailableAction(word),
  };
}

// One that takes arguments, named in its help by `args`.
inline Command diagnoseCommandWithArgs(std::string word, std::string usage, std::vector<Flag> flags,
                                       std::string args) {
  Command command = diagnoseCommand(std::move(word), std::move(usage), std::move(flags));
  command.args = std::move(args);
  command.arguments = Arguments::kAny;
  return command;
}

inline Command hiddenCommand(std::string word, std::string usage, std::vector<Flag> flags) {
  return Command{
      .word = word,
      .usage = std::move(usage),
      .hidden = true,
      .flags = std::move(flags),
      .action = unavailableAction(word),
  };
}

}  // namespace trelm::cli
