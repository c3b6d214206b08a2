/*
 * Turns fleet commands into bounded requests to the Guardian and turns its refusals into sentences
 * a person can act on. A command splits its arguments, takes a client from newFleetClient and
 * hands both client and request to fleetCall, which sets the deadline and passes a failure through
 * fleetRequestError. Pushing the lists goes to the client directly, because its wording branches
 * on the raw refusal code. Passphrases come from one process-wide reader of standard input, with
 * echo switched off when that is a terminal. The saved terminal settings and the echo flag are
 * globals, shared between the echo guard and its signal handler.
 */
#include "cli/fleet/fleet_calls.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/guardian/guardian_ask.h"
#include "cli/guardian/settings_request_error.h"
#include "cli/shared/flags_after_args.h"
#include "cli/shared/output.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using guardianapi::FleetRequest;
using guardianapi::FleetResponse;

// What fleetCall allows beyond the request's own bound, so that a Guardian that did not
// answer is named by the bounded call rather than taken for an interruption.
constexpr std::chrono::seconds kFleetCallSlack{2};

class guardianClient final : public fleetClient {
 public:
  explicit guardianClient(std::string socket_path) : socket_path_(std::move(socket_path)) {}
  base::Result<FleetResponse> Fleet(const base::Context& ctx,
                                    const FleetRequest& request) override {
    // The bound given here is the bare fleetCallTimeout, while fleetCall puts the same figure plus
    // kFleetCallSlack on ctx. A plain "status" therefore gets 30 seconds here inside 32 outside,
    // so this limit runs out first and its error is the one reported.
    return askGuardian<FleetResponse>(
        ctx,
        guardianAsk{.socket = socket_path_,
                    .what = fmt::format("carry out the fleet's {}", request.Action),
                    .bound = fleetCallTimeout(request),
                    .progress = &std::cerr},
        [&](const base::Context& bounded, const guardianapi::Client& client) {
          return client.Fleet(bounded, request);
        });
  }

 private:
  std::string socket_path_;
};

// Both views point at string literals, which live as long as the process, so the table can be
// constexpr and copies nothing.
struct codeSentence {
  std::string_view code;
  std::string_view sentence;
};

// Codes whose sentence takes no value; "fleet_busy", "fleet_invalid" and
// "fleet_weak_passphrase" are worded with one.
constexpr std::array<codeSentence, 22> kFleetSentences{{
    {"fleet_no_spare", "no server is ready for a new device yet; run trelm fleet device add again"},
    {"fleet_no_servers", "no server is ready for a new device yet; run trelm fleet device add again"},
    {"fleet_issue_busy", "trelm is already pushing the fleet's lists; see trelm fleet status"},
    {"fleet_not_a_code", "that is not a trelm fleet enrollment code; nothing was changed"},
    {"fleet_not_a_backup", "that file is not a trelm fleet backup; nothing was restored"},
    {"fleet_not_a_member", "this machine is not in a fleet"},
    {"fleet_code_unusable",
     "this enrollment code carries a server list trelm cannot use; nothing was changed. Ask the "
     "fleet's admin for a new one (both of you may need trelm update)"},
    {"fleet_code_untrusted",
     "this enrollment code is not trusted (its server list does not verify, or it was altered); "
     "nothing was changed. Ask the fleet's admin for a new one"},
    {"fleet_already_member",
     "this machine is already in another fleet; leave it first: trelm fleet leave"},
    {"fleet_server_unknown",
     "that server is not part of the fleet (trelm fleet status lists them)"},
    {"fleet_shared_retired",
     "that person's shared key was retired; give them a device code instead: trelm fleet device "
     "add --for <name>"},
    {"fleet_unknown_action",
     "the running trelm Guardian does not know this fleet action; update trelm first: sudo trelm "
     "update"},
    {"fleet_action_unavailable",
     "the running trelm Guardian does not support this fleet action yet; update trelm first: sudo "
     "trelm update"},
    {"fleet_member_revoked",
     "that member is revoked; a revoked name is kept (trelm still tracks where their old "
     "credential is), so pick another name"},
    {"fleet_member_unknown",
     "the fleet has no member by that name (trelm fleet status lists them)"},
    {"fleet_member_not_revoked", "that member is not revoked"},
    {"fleet_device_removed", "that device was already removed"},
    {"fleet_device_unknown",
     "that person has no device with that id (trelm fleet members lists them)"},
    {"fleet_device_not_removed", "that device is not removed"},
    {"fleet_not_initialized",
     "this machine has no fleet yet: trelm fleet init --admin <your name>, or trelm fleet restore "
     "<file>"},
    {"fleet_already_initialized",
     "this machine already has a fleet. To replace it with the one in the backup: trelm fleet "
     "restore <file> --force (the current fleet's signing key is lost unless it is backed up)"},
    {"fleet_wrong_passphrase",
     "wrong passphrase (or the backup file was altered); nothing was restored"},
}};

// Feeds the sentence for "fleet_weak_passphrase". The readers below compare no length with it and
// hand back even an empty line, so the figure has to agree with the limit behind that refusal.
constexpr int kMinPassphrase = 8;

// The terminal's settings while echo is off, for the signal handler that puts them back.
termios savedTerminal{};
// Set while savedTerminal holds settings that must be put back. It is atomic because a signal
// handler reads it at an arbitrary moment.
std::atomic<bool> echoOff{false};

// A handler receives nothing but the signal number, which is why the state it restores is global.
// After restoring echo it puts back the default action and raises the same signal again, so the
// process ends by that signal and its parent sees an interruption rather than an ordinary exit.
// The signal is blocked while its handler runs, so the raised one takes effect on return.
void restoreEchoAndDie(int signal_number) {
  // A parent that died of the same interrupt may have handed the terminal back to the shell
  // already; setting it from the background would then stop this process instead.
  ::signal(SIGTTOU, SIG_IGN);
  if (echoOff.load()) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for its lifetime; an interrupt or termination signal meanwhile restores it first.
class echoGuard {
 public:
  echoGuard() {
    // Fails when standard input has no terminal settings to read. Returning here leaves echoOff
    // false, which tells the destructor that no handler was installed and nothing needs undoing.
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreEchoAndDie;
    sigemptyset(&action.sa_mask);
    // The handlers go in after savedTerminal is filled and before echo goes off, so an interrupt
    // that arrives once the terminal is silent finds both the handler and the settings it needs.
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set before the terminal changes. In the other order, a signal between the two steps would
    // find the flag false and end the process with echo still off. Restoring settings that have
    // not changed yet does no harm.
    echoOff.store(true);
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~echoGuard() {
    // False when the constructor returned early; old_int_ and old_term_ are then still zeroed and
    // must not be installed as if they were the former handlers.
    if (echoOff.exchange(false)) {
      tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
      sigaction(SIGINT, &old_int_, nullptr);
      sigaction(SIGTERM, &old_term_, nullptr);
    }
  }
  echoGuard(const echoGuard&) = delete;
  echoGuard& operator=(const echoGuard&) = delete;
  bool active() const { return active_; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  bool active_ = false;
};

base::Result<std::string> readTerminalSecret(std::string_view prompt) {
  // The prompt goes to stderr, so it stays out of redirected standard output. The copy supplies
  // the terminating null that fputs needs and a string_view does not promise.
  std::fputs(std::string(prompt).c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  {
    // The inner scope ends the guard right after the read, so echo is back before anything else is
    // printed and before either return.
    echoGuard guard;
    std::getline(stdinLines(), line);
  }
  // The Enter that ended the secret was not echoed, so the cursor is still on the prompt's line.
  std::fputs("\n", stderr);
  // An empty line ended by Enter leaves the stream good and is returned as an empty secret. End of
  // input before any character sets the fail state and lands here.
  if (!stdinLines() && line.empty()) {
    return base::Fail(base::Error("reading the passphrase from the terminal: end of input"));
  }
  // Text ended by end of input instead of Enter is accepted but leaves the end-of-file state set;
  // without clearing it, the next prompt would fail without reading.
  stdinLines().clear();
  return line;
}

}  // namespace

std::function<std::unique_ptr<fleetClient>()> newFleetClient = [] {
  return guardianFleetClient(std::string(guardianapi::kGuardianSocketPath));
};

std::unique_ptr<fleetClient> guardianFleetClient(std::string socket_path) {
  return std::make_unique<guardianClient>(std::move(socket_path));
}

base::Result<fleetNamed> fleetNameArg(const std::vector<std::string>& args,
                                      std::string_view usage,
                                      const std::vector<std::string>& valued,
                                      const std::vector<std::string>& booleans) {
  auto split = flagsAfterArgs(args, valued, booleans);
  if (!split) return base::Fail(split.error());
  // A name made of spaces counts as missing, and so does a second positional argument, as in
  // "alice bob". The name is returned trimmed, unlike the path in fleetFileArg.
  if (split->positional.size() != 1 || base::TrimSpace(split->positional[0]).empty()) {
    return base::Fail(base::Error(fmt::format("usage: {}", usage)));
  }
  return fleetNamed{std::string(base::TrimSpace(split->positional[0])), std::move(split->values)};
}

base::Result<fleetFile> fleetFileArg(const std::vector<std::string>& args,
                                     std::string_view subcommand) {
  std::vector<std::string> booleans;
  // The flag is declared for "restore" alone, so flagsAfterArgs refuses it as unknown for "backup"
  // instead of ignoring it.
  if (subcommand == "restore") booleans.push_back("force");
  auto split = flagsAfterArgs(args, {}, booleans);
  if (!split) return base::Fail(split.error());
  if (split->positional.size() != 1 || base::TrimSpace(split->positional[0]).empty()) {
    return base::Fail(base::Error(fmt::format("usage: trelm fleet {} <file>", subcommand)));
  }
  const auto force = split->values.find("force");
  // Trimming served just the blank check. The path keeps its spaces, since they can be part of a
  // file's name.
  return fleetFile{split->positional[0], force != split->values.end() && force->second == "true"};
}

// The deadline depends on the action, and for "status" also on Refresh: 150 seconds with it, 30
// without. An action not named here gets 30, so a slower new one needs its own branch.
std::chrono::seconds fleetCallTimeout(const FleetRequest& request) {
  // Each bound outlasts what the Guardian itself may take for the action.
  if (request.Action == "status" && request.Refresh) return std::chrono::seconds(150);
  if (request.Action == "issue" || request.Action == "join" || request.Action == "members") {
    return std::chrono::seconds(180);
  }
  return std::chrono::seconds(30);
}

base::Result<FleetResponse> fleetCall(const base::Context& ctx, fleetClient& client,
                                      const FleetRequest& request) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, fleetCallTimeout(request) + kFleetCallSlack);
  auto reply = client.Fleet(call_ctx, request);
  cancel();
  if (!reply) return base::Fail(fleetRequestError(reply.error()));
  return reply;
}

std::string fleetErrorCode(const base::Error& err) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  return http == nullptr ? std::string() : http->Code;
}

// Codes with a value are worded first, then the table is searched, and whatever is left goes to
// settingsRequestError. The worded errors are built from text alone, so a caller that needs the
// code must take it with fleetErrorCode from the client's own error, before this conversion.
base::Error fleetRequestError(const base::Error& err) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  if (http == nullptr) return settingsRequestError(err);
  if (http->Code == "fleet_busy") {
    const std::string& from = http->Detail.empty() ? std::string("your fleet's admin") : http->Detail;
    return base::Error(fmt::format("trelm is applying an update from {}; try again in a minute", from));
  }
  if (http->Code == "fleet_invalid") {
    return base::Error(fmt::format("nothing was changed: {}",
                                   http->Detail.empty() ? http->Message : http->Detail));
  }
  if (http->Code == "fleet_weak_passphrase") {
    return base::Error(fmt::format("the passphrase must be at least {} characters", kMinPassphrase));
  }
  for (const codeSentence& entry : kFleetSentences) {
    if (entry.code == http->Code) return base::Error(std::string(entry.sentence));
  }
  return settingsRequestError(err);
}

// The initializer runs once, on the first call. The buffer is static because the stream may go on
// using it after this function returns. Reading standard input through another buffered reader
// could swallow lines meant for a later prompt.
std::istream& stdinLines() {
  // One reader for the whole process, so successive prompts take successive piped lines.
  static std::istream& in = [] () -> std::istream& {
    static std::array<char, 4096> buffer;
    std::cin.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    return std::cin;
  }();
  return in;
}

base::Result<std::string> readPipedSecret(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // A last line without a line break counts; end of input with nothing read does not.
  if (in.eof() && line.empty()) {
    return base::Fail(base::Error("reading the passphrase from stdin: end of input"));
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

base::Result<std::string> readHiddenLine(std::string_view prompt) {
  if (fdIsTerminal(stdin)) return readTerminalSecret(prompt);
  return readPipedSecret(stdinLines());
}

std::function<base::Result<std::string>(std::string_view)> readFleetPassphrase = readHiddenLine;

// Reports failures as text and returns nothing, so a change already made is not undone or reported
// as failed because the push did not go out. deps.client and deps.out must be set; dial and qr are
// not used here.
void fleetIssueAndSay(const base::Context& ctx, const fleetAdminDeps& deps) {
  std::ostream& out = *deps.out;
  auto [issue_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(180));
  auto reply = deps.client->Fleet(issue_ctx, FleetRequest{.Action = "issue"});
  cancel();
  if (!reply) {
    // Empty when the failure was not a refusal, for example when nothing answered; that falls
    // through to the last branch. "fleet_issue_busy" has its own wording here because the person
    // has just made a change and needs to know that it still goes out.
    const std::string code = fleetErrorCode(reply.error());
    if (code == "fleet_not_protected") {
      out << "• trelm protection is off on this machine, so the new lists were not pushed yet "
             "(they only travel through the tunnel); trelm pushes them once protection is back on\n";
    } else if (code == "fleet_issue_busy") {
      out << "• trelm is already pushing the fleet's lists; this change goes out with the next "
             "push (trelm fleet status)\n";
    } else {
      out << fmt::format(
          "⚠ the new lists were not pushed: {}\n  trelm retries every 10 minutes; trelm fleet "
          "status shows where they stand\n",
          fleetRequestError(reply.error()).message());
    }
    return;
  }
  std::size_t pushed = 0;
  // A push with an empty Code reached its server. Codes "", "unreachable", "" give pushed = 2 of
  // 3, and the retry note is added. An empty list prints "0 of 0" without the note.
  for (const auto& push : reply->Pushes) pushed += push.Code.empty() ? 1 : 0;
  out << fmt::format("• pushed the new lists to {} of {} servers", pushed, reply->Pushes.size());
  if (pushed < reply->Pushes.size()) {
    out << "; trelm retries the rest every 10 minutes (trelm fleet status)";
  }
  out << "\n";
}

}  // namespace trelm::cli
