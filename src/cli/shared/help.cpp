// The help texts: visible commands grouped by category (byte order, the uncategorised group
// first; the hidden ones when none is visible), each command's visible flags with their
// defaults.
#include <algorithm>
#include <map>
#include <utility>

#include "base/quote.h"
#include "cli/shared/parser.h"

namespace trelm::cli {
namespace {

using Row = std::pair<std::string, std::string>;

// These three rows describe words the parser answers itself, so they are added here instead of
// coming from the app's commands and flags.
const Row kHelpCommandRow{"help, h", "Shows a list of commands or help for one command"};
const Row kHelpFlagRow{"--help, -h", "show help"};
const Row kVersionFlagRow{"--version, -v", "print the version"};

// Rows of "name  text", the texts aligned one column after the longest name.
std::string table(const std::vector<Row>& rows, std::string_view indent) {
  // Widths are byte counts. With the names "a" and "name" the width is 4, so "a" is followed by 4
  // - 1 + 2 = 5 spaces and "name" by 2.
  std::size_t width = 0;
  for (const auto& [name, text] : rows) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, text] : rows) {
    std::string line = std::string(indent) + name;
    // A row without text ends right after its name, with no trailing spaces.
    if (!text.empty()) line += std::string(width - name.size() + 2, ' ') + text;
    out += line + "\n";
  }
  return out;
}

std::string commandName(const Command& command) { return command.word; }

// Each spelling gets its own dashes and its own " value": a text flag "output" with the alias "o"
// reads "--output value, -o value", a boolean one "--output, -o".
std::string flagName(const Flag& flag) {
  const bool takes_value = flag.type != FlagType::kBool;
  auto one = [&](const std::string& name) {
    return (name.size() == 1 ? "-" : "--") + name + (takes_value ? " value" : "");
  };
  std::string text = one(flag.name);
  for (const auto& alias : flag.aliases) text += ", " + one(alias);
  return text;
}

// Text defaults are quoted and shown only when there is one. A number or duration without a
// default shows 0, which is what Invocation's getters return for it. Boolean and list flags show
// none.
std::string flagText(const Flag& flag) {
  std::string text = flag.usage;
  std::string shown_default;
  switch (flag.type) {
    case FlagType::kText:
      if (!flag.default_value.empty()) shown_default = base::Quote(flag.default_value);
      break;
    case FlagType::kBool:
    case FlagType::kList:
      break;
    case FlagType::kDuration:
    case FlagType::kInt:
    case FlagType::kUint:
      shown_default = flag.default_value.empty() ? "0" : flag.default_value;
      break;
  }
  // A usage text that already states the default sets usage_names_default, which keeps it from
  // being printed twice.
  if (!shown_default.empty() && !flag.usage_names_default) {
    text += (text.empty() ? "" : " ") + std::string("(default: ") + shown_default + ")";
  }
  return text;
}

// with_help is true just for the app's own list, because the parser knows the word "help" at the
// top level and not below a command.
std::string commandList(const std::vector<Command>& commands, bool with_help) {
  // A list of hidden commands only would print a help that names nothing that can be typed;
  // then the hidden ones are shown.
  const bool show_hidden = std::all_of(commands.begin(), commands.end(),
                                       [](const Command& command) { return command.hidden; });
  // The map's order is the print order: the empty category sorts before any other name, the rest
  // follow by byte value.
  std::map<std::string, std::vector<Row>> groups;
  groups[""];
  for (const auto& command : commands) {
    if (command.hidden && !show_hidden) continue;
    groups[command.category].emplace_back(commandName(command), command.usage);
  }
  if (with_help) groups[""].push_back(kHelpCommandRow);
  std::string out;
  for (const auto& [category, rows] : groups) {
    // The uncategorised group is created up front, so it is empty when each shown command has a
    // category and no help row was added.
    if (rows.empty()) continue;
    if (category.empty()) {
      out += table(rows, "   ");
    } else {
      out += "   " + category + ":\n" + table(rows, "     ");
    }
  }
  return out;
}

// The help row goes last, also for a command without flags, so the options section is never blank.
std::string flagList(const std::vector<Flag>& flags) {
  std::vector<Row> rows;
  for (const auto& flag : flags) {
    if (!flag.hidden) rows.emplace_back(flagName(flag), flagText(flag));
  }
  rows.push_back(kHelpFlagRow);
  return table(rows, "   ");
}

}  // namespace

std::string AppHelp(const App& app) {
  std::string out = "NAME:\n   " + app.name + " - " + app.usage + "\n\n";
  out += "USAGE:\n   " + app.name + " [global options] command [command options]\n\n";
  out += "VERSION:\n   " + app.version + "\n\n";
  out += "COMMANDS:\n" + commandList(app.commands, true) + "\n";
  // Just these two, since Parser::Root refuses any other flag in front of the command word.
  out += "GLOBAL OPTIONS:\n" + table({kHelpFlagRow, kVersionFlagRow}, "   ");
  return out;
}

// The path runs from the top-level command to the one described and must not be empty, as its last
// element is read; the words of "server" and "add" give "trelm server add". The parser's help
// command turns to AppHelp when it matched nothing.
std::string CommandHelp(const App& app, const std::vector<const Command*>& path) {
  std::string full = app.name;
  for (const Command* command : path) full += " " + command->word;
  const Command& command = *path.back();
  std::string out = "NAME:\n   " + full + " - " + command.usage + "\n\n";
  out += "USAGE:\n   " + full;
  if (!command.subcommands.empty()) out += " command";
  out += " [command options]";
  if (!command.args.empty()) out += " " + command.args;
  out += "\n\n";
  if (!command.category.empty()) out += "CATEGORY:\n   " + command.category + "\n\n";
  if (!command.description.empty()) out += "DESCRIPTION:\n   " + command.description + "\n\n";
  if (!command.subcommands.empty()) {
    out += "COMMANDS:\n" + commandList(command.subcommands, false) + "\n";
  }
  out += "OPTIONS:\n" + flagList(command.flags);
  return out;
}

// The help is printed in both cases; a leftover word then makes the run fail, so "trelm foo" shows
// the help and ends with "unknown command: foo".
base::Status rootAction(Invocation& inv) {
  inv.out() << AppHelp(inv.app());
  if (!inv.Args().empty()) {
    return base::Fail(base::Errorf("unknown command: {}", inv.Args().front()));
  }
  return base::Ok();
}

}  // namespace trelm::cli
