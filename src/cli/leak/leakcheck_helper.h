// The bridge between the user's leak check and its root helper: the trust check of the
// executable the password prompt will run as root, the AppleScript that asks for the rights,
// the launch that waits for the helper to connect back, and the hidden helper command itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/shared/parser.h"
#include "leakhelper/client.h"

namespace trelm::cli {

inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr std::string_view kLeakHelperSocketName = "h.sock";
inline constexpr std::string_view kLeakHelperDirPrefix = "trelm-leaktest-";

struct FileOwner {
  uid_t uid = 0;
  mode_t mode = 0;
};
using OwnerLookup = std::function<base::Result<FileOwner>(const std::string& path)>;

// The owner and mode of what the path names, links followed.
base::Result<FileOwner> statOwner(const std::string& path);

// No error when the path and every parent up to "/" are owned by root and writable by
// nobody else; else the first reason.
base::Status trustedExecutable(const std::string& path, const OwnerLookup& owner);

// The running executable, links resolved, and whether the prompt may run it as root.
struct HelperExecutable {
  std::string path;
  base::Status trust;
};
HelperExecutable leakHelperExecutable();

// No error when the directory belongs to `uid` with permission bits exactly 0700.
base::Status socketDirBelongsTo(const std::string& dir, std::int64_t uid, const OwnerLookup& owner);

// The text in single quotes for a POSIX shell.
std::string posixQuote(std::string_view text);
// The text as an AppleScript string literal.
std::string appleScriptString(std::string_view text);
// The prompt's explanation: Simplified Chinese for "zh-Hans", English otherwise.
std::string leakHelperPrompt(std::string_view language);
std::string leakHelperScript(std::string_view executable, std::string_view socket, std::string_view nonce,
                             std::int64_t uid, std::string_view language);
// Whether osascript's output says the user cancelled the prompt.
bool passwordPromptCancelled(std::string_view output);

struct LeakHelperLaunchOptions {
  // How long the prompt may stay unanswered before the launch gives up.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(120);
};

// Asks for administrator rights and waits for the helper to connect back; the connected
// client, or leakserve::ErrNotAuthorized for a cancelled or unanswered prompt.
base::Result<std::unique_ptr<leakhelper::Client>> launchLeakHelper(const base::Context& ctx,
                                                                   const std::string& executable,
                                                                   std::string_view language,
                                                                   const LeakHelperLaunchOptions& options = {});

struct LeakHelperFlags {
  std::string socket;
  std::string nonce;
  std::int64_t owner_uid = -1;
  bool watchdog = false;
};

// `state_dir` is the helper's state folder ("/var/run/trelm-leaktest"); tests give their own.
base::Status runLeakcheckHelper(const base::Context& ctx, uid_t euid, const LeakHelperFlags& flags,
                                const std::string& state_dir);
base::Status leakcheckHelperAction(Invocation& inv);

}  // namespace trelm::cli
