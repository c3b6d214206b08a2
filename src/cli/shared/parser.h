// A small table-driven command-line parser: commands, nested subcommands, typed flags with
// aliases and defaults, hidden commands and flags, help categories and a root action. The
// tree is data; the parser supplies the help command and the help and version flags.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace trelm::cli {

enum class FlagType { kText, kBool, kDuration, kInt, kUint, kList };

struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  FlagType type = FlagType::kText;
  // The value when the flag is absent, in the flag's own syntax ("20s", "1500", "true").
  std::string default_value;
  std::string usage;  // empty: help shows no usage text
  bool hidden = false;
  // The usage text says what an absent flag means ("listen port (default 443)"), so help
  // adds no "(default: …)" of the raw value.
  bool usage_names_default = false;
};

class Invocation;
using Action = std::function<base::Status(Invocation&)>;

// Whether a command takes positional arguments. Said by each command, never guessed from its
// help text: a command whose usage names no arguments may still take some (the patterns of a
// rule edit), and one that takes none refuses a stray word instead of running without it.
enum class Arguments { kNone, kAny };

struct Command {
  std::string word;
  std::string usage;
  std::string args;  // shown after the usage line's options
  Arguments arguments = Arguments::kNone;
  // Flags written after the arguments are read as well, as in "invite alice --qr"; "--" still
  // ends the flags. Otherwise parsing stops at the first argument.
  bool flags_after_args = false;
  std::string description;
  std::string category;  // empty: the uncategorised group
  bool hidden = false;
  // Everything after the word reaches the action as arguments.
  bool skip_flag_parsing = false;
  std::vector<Flag> flags;
  std::vector<Command> subcommands;
  Action action;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  Action root_action;
  std::vector<Command> commands;
};

// An action ending with this status: its message (when not empty) goes to standard error
// and the process exits with the code, without the logger.
struct ExitCode {
  int code = 1;
};
base::Error ExitCodeError(std::string message, int code);

// What an action sees: the context, the typed flag values and the positional arguments.
class Invocation {
 public:
  Invocation(base::Context ctx, const App& app, const Command* command, std::ostream& out);

  const base::Context& context() const { return ctx_; }
  const App& app() const { return app_; }
  std::ostream& out() const { return out_; }
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  base::Duration Duration(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  std::uint64_t Uint(std::string_view name) const;
  std::vector<std::string> StringList(std::string_view name) const;

  // Parsing: records one value (checked against the flag's type) or a positional argument.
  base::Status Set(const Flag& flag, std::string_view value);
  void AddArg(std::string arg) { args_.push_back(std::move(arg)); }

 private:
  const Flag* find(std::string_view name) const;
  std::string raw(std::string_view name) const;

  base::Context ctx_;
  const App& app_;
  const Command* command_;
  std::ostream& out_;
  std::vector<std::string> args_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// A boolean flag's value as the command line reads it: true, 1, t, T, TRUE and their false
// counterparts.
bool ParseBoolValue(std::string_view text, bool& out);

// Parses argv (argv[0] is the program) and runs the chosen action. The exit status: 0, 1
// for a parser or action error (printed through the logger), or an ExitCode's code.
int RunApp(const App& app, const base::Context& ctx, const std::vector<std::string>& argv,
           std::ostream& out, std::ostream& err);

// The help texts, as the help flag and the help command print them.
std::string AppHelp(const App& app);
std::string CommandHelp(const App& app, const std::vector<const Command*>& path);
// The root action of an application: its help; a stray word is "unknown command: <word>".
base::Status rootAction(Invocation& inv);

}  // namespace trelm::cli
