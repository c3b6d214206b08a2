/*
 * Matches a command line against the app's tree of commands and runs the action it selects. RunApp
 * drops the program name and passes the rest to Parser::Root, which answers help and version or
 * finds the top-level command. Parser::Run then descends through subcommands and collects flags
 * and arguments in an Invocation, whose getters the action reads. Values are checked when they are
 * set, which lets the getters return zero instead of an error. Failures go through report, which
 * prints them and picks the exit code.
 */
#include "cli/shared/parser.h"

#include <charconv>
#include <ostream>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"

namespace trelm::cli {
namespace {

bool isHelpToken(std::string_view token) { return token == "--help" || token == "-h"; }
bool isVersionToken(std::string_view token) { return token == "--version" || token == "-v"; }

// "-x", "--x" and "--x=v" -> ("x", "v"), with whether a value was attached.
struct FlagToken {
  std::string name;
  std::string value;
  bool has_value = false;
};

// The token must begin with "-", or the prefix removal would cut into a name. Only the first "="
// splits, so "--a=b=c" gives "a" and "b=c", and "--a=" counts as having a value, an empty one.
FlagToken splitFlagToken(std::string_view token) {
  token.remove_prefix(token.starts_with("--") ? 2 : 1);
  FlagToken out;
  if (const auto eq = token.find('='); eq != std::string_view::npos) {
    out.name = std::string(token.substr(0, eq));
    out.value = std::string(token.substr(eq + 1));
    out.has_value = true;
  } else {
    out.name = std::string(token);
  }
  return out;
}

// Finds a flag by its name or an alias. The pointer leads into the command's own list and is valid
// as long as that is.
const Flag* findFlag(const Command& command, std::string_view name) {
  for (const auto& flag : command.flags) {
    if (flag.name == name) return &flag;
    for (const auto& alias : flag.aliases) {
      if (alias == name) return &flag;
    }
  }
  return nullptr;
}

const Command* findCommand(const std::vector<Command>& commands, std::string_view word) {
  for (const auto& command : commands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

// The whole text must be one number in range: "12x" stops before the end, and an overflowing value
// or "-1" for an unsigned type sets an error. A leading "+" or space is refused too.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

// Matches these spellings exactly; for other text it returns false and leaves out as it was.
bool ParseBoolValue(std::string_view text, bool& out) {
  if (text == "true" || text == "1" || text == "t" || text == "T" || text == "TRUE") {
    out = true;
    return true;
  }
  if (text == "false" || text == "0" || text == "f" || text == "F" || text == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

namespace {

// Parses the value just to see whether it can be read and drops the result. Text and list flags
// take anything. The message uses the flag's main name even when an alias was typed.
base::Status checkValue(const Flag& flag, std::string_view value) {
  bool ok = true;
  switch (flag.type) {
    case FlagType::kBool: {
      bool b = false;
      ok = ParseBoolValue(value, b);
      break;
    }
    case FlagType::kDuration:
      ok = base::ParseDuration(value).has_value();
      break;
    case FlagType::kInt: {
      std::int64_t n = 0;
      ok = parseNumber(value, n);
      break;
    }
    case FlagType::kUint: {
      std::uint64_t n = 0;
      ok = parseNumber(value, n);
      break;
    }
    case FlagType::kText:
    case FlagType::kList:
      break;
  }
  if (ok) return base::Ok();
  return base::Fail(base::Errorf("invalid value {} for flag -{}", base::Quote(value), flag.name));
}


// An error carrying an ExitCode goes to errout and sets the exit code, silently if its message is
// empty. Any other error goes to the log and ends with 1.
int report(const base::Error& err, std::ostream& errout) {
  if (const auto* exit = base::As<ExitCode>(err)) {
    if (!err.message().empty()) errout << err.message() << "\n";
    return exit->code;
  }
  base::LogLine(err.message());
  return 1;
}

class Parser {
 public:
  Parser(const App& app, const base::Context& ctx, std::ostream& out, std::ostream& err)
      : app_(app), ctx_(ctx), out_(out), err_(err) {}

  // The first token decides, as each branch in the loop returns; the call after the loop serves an
  // empty command line.
  int Root(const std::vector<std::string>& tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      if (isHelpToken(token)) return printed(AppHelp(app_));
      if (isVersionToken(token)) return printed(app_.name + " version " + app_.version + "\n");
      // What follows "--" goes to the root action even if it names a command.
      if (token == "--") return rootAction({tokens.begin() + i + 1, tokens.end()});
      if (token.size() > 1 && token[0] == '-') {
        return report(base::Errorf("flag provided but not defined: -{}",
                                   splitFlagToken(token).name),
                      err_);
      }
      // Tested before the app's commands, so a command named "help" or "h" would not be reached.
      if (token == "help" || token == "h") return helpCommand({tokens.begin() + i + 1, tokens.end()});
      if (const Command* command = findCommand(app_.commands, token)) {
        return Run({command}, {tokens.begin() + i + 1, tokens.end()});
      }
      return rootAction({tokens.begin() + i, tokens.end()});
    }
    return rootAction({});
  }

 private:
  int printed(const std::string& text) {
    out_ << text;
    return 0;
  }

  // There is no command here, so the Invocation gets null and its getters find no flags, just
  // arguments.
  int rootAction(const std::vector<std::string>& args) {
    Invocation inv(ctx_, app_, nullptr, out_);
    for (const auto& arg : args) inv.AddArg(arg);
    if (!app_.root_action) return printed(AppHelp(app_));
    auto done = app_.root_action(inv);
    return done ? 0 : report(done.error(), err_);
  }

  // Follows the words for as long as they name commands and shows the help of the deepest one, so
  // "help server nonsense" prints the help of "server".
  int helpCommand(const std::vector<std::string>& words) {
    std::vector<const Command*> path;
    const std::vector<Command>* level = &app_.commands;
    for (const auto& word : words) {
      const Command* command = findCommand(*level, word);
      if (!command) break;
      path.push_back(command);
      level = &command->subcommands;
    }
    return printed(path.empty() ? AppHelp(app_) : CommandHelp(app_, path));
  }

  // The path is taken by value because it grows with each subcommand. The command reference points
  // into the app's tree, not into the path, so it survives the push_back. Descending builds a new
  // Invocation, so an action sees only the flags written after its own command word.
  int Run(std::vector<const Command*> path, const std::vector<std::string>& tokens) {
    const Command& command = *path.back();
    Invocation inv(ctx_, app_, &command, out_);
    if (command.skip_flag_parsing) {
      // Its action takes every word as it is, but its help stays reachable.
      if (!tokens.empty() && isHelpToken(tokens.front())) return printed(CommandHelp(app_, path));
      for (const auto& token : tokens) inv.AddArg(token);
      return act(path, inv);
    }
    // The flag token just read when it was a boolean one without "=value".
    std::string bare_bool_flag;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      if (token == "--") {
        // A closing "--" with nothing behind it is accepted even by a command without arguments.
        if (takesNoArguments(command) && i + 1 < tokens.size()) {
          return report(strayWord(path, tokens[i + 1], ""), err_);
        }
        for (++i; i < tokens.size(); ++i) inv.AddArg(tokens[i]);
        break;
      }
      // Help wins over the action wherever it stands among the flags, except as the value of one:
      // in "--name --help" the second word was already consumed.
      if (isHelpToken(token)) return printed(CommandHelp(app_, path));
      if (token.size() > 1 && token[0] == '-') {
        auto consumed = flag(command, inv, tokens, i);
        if (!consumed) return report(consumed.error(), err_);
        // An unmoved index alone would also fit "--watch=true", hence the second test. "--watch"
        // is remembered, while "--watch=true" and "--name home" clear the memory.
        bare_bool_flag = *consumed == i && !splitFlagToken(token).has_value ? token : "";
        i = *consumed;
        continue;
      }
      // Once an argument has been collected, a later word equal to a subcommand's name is an
      // argument too.
      if (inv.Args().empty()) {
        if (const Command* sub = findCommand(command.subcommands, token)) {
          path.push_back(sub);
          return Run(path, {tokens.begin() + i + 1, tokens.end()});
        }
      }
      // The flags after a stray word would go unread, so a command that takes no arguments
      // refuses it rather than run without them.
      if (takesNoArguments(command)) {
        if (!command.subcommands.empty()) return report(unknownSubcommand(path, token), err_);
        return report(strayWord(path, token, bare_bool_flag), err_);
      }
      // The loop goes on after the word, so flags behind it are still parsed.
      if (command.flags_after_args) {
        inv.AddArg(token);
        continue;
      }
      // Parsing stops at the first positional argument.
      for (; i < tokens.size(); ++i) inv.AddArg(tokens[i]);
    }
    return act(path, inv);
  }

  // A group without an action takes none either: a word that names none of its commands is
  // a mistyped command, not something to print the help for and succeed.
  static bool takesNoArguments(const Command& command) {
    return command.arguments == Arguments::kNone || !command.action;
  }

  std::string fullName(const std::vector<const Command*>& path) const {
    std::string full = app_.name;
    for (const Command* command : path) full += " " + command->word;
    return full;
  }

  // Hidden commands are left out of the list, although findCommand would still run them.
  base::Error unknownSubcommand(const std::vector<const Command*>& path,
                                const std::string& word) const {
    std::vector<std::string> words;
    for (const Command& sub : path.back()->subcommands) {
      if (!sub.hidden) words.push_back(sub.word);
    }
    const std::string full = fullName(path);
    return base::Errorf("{} has no command {} (its commands: {}; see {} --help)", full,
                        base::Quote(word), base::JoinStrings(words, ", "), full);
  }

  // The boolean-flag hint only for a word that is a boolean value: "--watch now" meant
  // something else than "--watch=now".
  base::Error strayWord(const std::vector<const Command*>& path, const std::string& word,
                        const std::string& bare_bool_flag) const {
    const std::string full = fullName(path);
    bool as_bool = false;
    // After a bare "--watch", the word "false" brings the hint "--watch=false"; "now" is no
    // boolean and gets the plain message.
    if (!bare_bool_flag.empty() && ParseBoolValue(word, as_bool)) {
      return base::Errorf(
          "{} takes no arguments, but got {}: a boolean flag takes its value after \"=\", as "
          "in {}={}",
          full, base::Quote(word), bare_bool_flag, word);
    }
    return base::Errorf("{} takes no arguments, but got {} (its flags: {} --help)", full,
                        base::Quote(word), full);
  }

  // The index of the last token the flag used.
  base::Result<std::size_t> flag(const Command& command, Invocation& inv,
                                 const std::vector<std::string>& tokens, std::size_t i) {
    FlagToken parsed = splitFlagToken(tokens[i]);
    const Flag* flag = findFlag(command, parsed.name);
    if (!flag) {
      return base::Fail(base::Errorf("flag provided but not defined: -{}", parsed.name));
    }
    if (!parsed.has_value) {
      if (flag->type == FlagType::kBool) {
        parsed.value = "true";
      } else if (i + 1 < tokens.size()) {
        // The next token is taken as it is, even with a leading dash, and the advanced index tells
        // Run to skip it.
        parsed.value = tokens[++i];
      } else {
        return base::Fail(base::Errorf("flag needs an argument: -{}", parsed.name));
      }
    }
    auto set = inv.Set(*flag, parsed.value);
    if (!set) return base::Fail(set.error());
    return i;
  }

  int act(const std::vector<const Command*>& path, Invocation& inv) {
    const Command& command = *path.back();
    // A command that only groups others prints its help and succeeds when no word follows it.
    if (!command.action) return printed(CommandHelp(app_, path));
    auto done = command.action(inv);
    return done ? 0 : report(done.error(), err_);
  }

  const App& app_;
  const base::Context& ctx_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

// The attached ExitCode is what report looks for, so the code reaches the process through an
// ordinary error.
base::Error ExitCodeError(std::string message, int code) {
  base::Error err(std::move(message));
  err.WithDetail(ExitCode{code});
  return err;
}

// The app, the command and the stream are not owned and must outlive the Invocation. The command
// is null for the root action.
Invocation::Invocation(base::Context ctx, const App& app, const Command* command,
                       std::ostream& out)
    : ctx_(std::move(ctx)), app_(app), command_(command), out_(out) {}

const Flag* Invocation::find(std::string_view name) const {
  return command_ ? findFlag(*command_, name) : nullptr;
}

// True once the flag was given, even with its default value. The lookup goes through the main
// name, so asking by an alias works as well.
bool Invocation::IsSet(std::string_view name) const {
  const Flag* flag = find(name);
  return flag && values_.contains(flag->name);
}

// The check comes first, so a refused value leaves the earlier one in place. A list flag collects
// its values; any other keeps the last, so "--n 1 --n 2" stores just "2".
base::Status Invocation::Set(const Flag& flag, std::string_view value) {
  auto checked = checkValue(flag, value);
  if (!checked) return checked;
  auto& values = values_[flag.name];
  if (flag.type != FlagType::kList) values.clear();
  values.emplace_back(value);
  return base::Ok();
}

// An unset flag yields its default and an unknown name an empty text. back() has an element to
// return because Set appends one whenever it makes an entry.
std::string Invocation::raw(std::string_view name) const {
  const Flag* flag = find(name);
  if (!flag) return "";
  const auto found = values_.find(flag->name);
  return found != values_.end() ? found->second.back() : flag->default_value;
}

std::string Invocation::String(std::string_view name) const { return raw(name); }

// An unknown flag, or an unset one without a default, reads as false.
bool Invocation::Bool(std::string_view name) const {
  bool b = false;
  return ParseBoolValue(raw(name), b) && b;
}

// Given values passed checkValue, so zero in place of a parsed value means an unset flag whose
// default is empty or unreadable, or an unknown name. Int and Uint behave alike.
base::Duration Invocation::Duration(std::string_view name) const {
  auto parsed = base::ParseDuration(raw(name));
  return parsed ? *parsed : base::Duration(0);
}

std::int64_t Invocation::Int(std::string_view name) const {
  std::int64_t n = 0;
  return parseNumber(raw(name), n) ? n : 0;
}

std::uint64_t Invocation::Uint(std::string_view name) const {
  std::uint64_t n = 0;
  return parseNumber(raw(name), n) ? n : 0;
}

// The default value plays no part here: a list flag that was not given is an empty list.
std::vector<std::string> Invocation::StringList(std::string_view name) const {
  const Flag* flag = find(name);
  if (!flag) return {};
  const auto found = values_.find(flag->name);
  return found != values_.end() ? found->second : std::vector<std::string>{};
}

// The size test keeps begin() + 1 from passing the end of an empty argv; both an empty one and a
// lone program name give no tokens.
int RunApp(const App& app, const base::Context& ctx, const std::vector<std::string>& argv,
           std::ostream& out, std::ostream& err) {
  Parser parser(app, ctx, out, err);
  const std::vector<std::string> tokens(argv.size() > 1 ? argv.begin() + 1 : argv.end(),
                                        argv.end());
  return parser.Root(tokens);
}

}  // namespace trelm::cli
