// Starting the root helper through the system password prompt, and waiting for it to connect
// back over a private socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/shell_word.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "cli/leak/leakcheck_helper.h"
#include "leakserve/helper.h"
#include "platform/system_command.h"

namespace trelm::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr auto kPromptExitLimit = std::chrono::seconds(5);

// An empty TMPDIR counts as unset. mkdtemp replaces the six trailing X's inside pattern itself, so
// the returned string is the real name, and it creates the folder with mode 0700, which
// socketDirBelongsTo insists on.
base::Result<std::string> MakeSocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += kLeakHelperDirPrefix;
  pattern += "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
  return pattern;
}

base::Result<int> Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the path must be shorter than the field, so a terminating zero
  // is left after the copy. With Linux's 108-byte field, 107 characters still pass.
  if (path.size() >= sizeof address.sun_path) return base::Fail(base::Errorf("listen unix {}: path too long", path));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen unix {}: {}", path, base::ErrnoError(err)));
  }
  return fd;
}

// What the two background tasks of a launch report, each once.
struct LaunchEvents {
  // Guards both optionals. The struct is held by shared_ptr, since the detached thread waiting for
  // osascript can outlive the launch call.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> accepted;
  std::optional<base::ProcessResult> exited;
};

// Errors are dropped, and a folder already gone is not one: after a successful connection both the
// launch and the waiting thread remove it.
void RemoveDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

std::string posixQuote(std::string_view text) { return base::ShellWord(text); }

std::string appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only these two need a backslash in an AppleScript string: a\b"c becomes "a\\b\"c".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string leakHelperPrompt(std::string_view language) {
  if (language == "zh-Hans") return "trelm 泄漏检测的深度检测要查看网络包,并短暂断开网络。";
  return "trelm leak check needs to look at network packets and briefly interrupt your connection for the deep test.";
}

std::string leakHelperScript(std::string_view executable, std::string_view socket, std::string_view nonce,
                             std::int64_t uid, std::string_view language) {
  // Quoted from the inside out: the text arguments for the shell, then the whole command as an
  // AppleScript string. AppleScript undoes its layer before the shell parses the other; uid is a
  // number and needs no quotes.
  const std::string command = fmt::format("{} leakcheck-helper --socket {} --nonce {} --owner-uid {}",
                                          posixQuote(executable), posixQuote(socket), posixQuote(nonce), uid);
  return "do shell script " + appleScriptString(command) + " with administrator privileges with prompt " +
         appleScriptString(leakHelperPrompt(language));
}

bool passwordPromptCancelled(std::string_view output) {
  return output.find("-128") != std::string_view::npos || base::ToLower(output).find("user canceled") != std::string::npos;
}

// The socket listens before osascript starts, so the helper finds it ready. The wait then ends in
// one of four ways, tested in this order: a connection, which wins even if osascript has exited
// too, an early exit, the connect limit, or a finished context.
base::Result<std::unique_ptr<leakhelper::Client>> launchLeakHelper(const base::Context& ctx,
                                                                   const std::string& executable,
                                                                   std::string_view language,
                                                                   const LeakHelperLaunchOptions& options) {
  auto dir = MakeSocketDir();
  if (!dir) return base::Fail(dir.error());
  const std::string socket_path = (fs::path(*dir) / kLeakHelperSocketName).string();
  auto listener = Listen(socket_path);
  if (!listener) {
    RemoveDir(*dir);
    return base::Fail(listener.error());
  }
  const std::string nonce = base::HexEncode(base::RandomBytes(kNonceBytes));
  base::ProcessSpec spec = platform::SystemCommand(
      kOsascript, {"-e", leakHelperScript(executable, socket_path, nonce, ::getuid(), language)});
  spec.Combined();
  auto started = base::Process::Start(ctx, std::move(spec));
  if (!started) {
    ::close(*listener);
    RemoveDir(*dir);
    return base::Fail(started.error());
  }
  std::shared_ptr<base::Process> prompt = std::move(*started);
  auto events = std::make_shared<LaunchEvents>();

  // osascript lives as long as the root shell and its helper: the folder goes when it exits.
  std::thread([prompt, events, folder = *dir] {
    base::ProcessResult result = prompt->Wait();
    // Removed before the exit is published, so whoever sees exited set also finds the folder gone.
    RemoveDir(folder);
    std::lock_guard lock(events->mu);
    events->exited = std::move(result);
    events->cv.notify_all();
  }).detach();
  const int listen_fd = *listener;
  std::thread accepter([listen_fd, events] {
    const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::lock_guard lock(events->mu);
    events->accepted = conn;
    events->cv.notify_all();
  });
  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's look at
  // ctx.Done() and its going to sleep.
  auto wake = ctx.OnDone([events] {
    std::lock_guard lock(events->mu);
    events->cv.notify_all();
  });

  std::unique_lock lock(events->mu);
  // False only when connect_limit passes with no connection, no exit and the context still open.
  const bool settled = events->cv.wait_for(lock, options.connect_limit, [&] {
    return events->accepted || events->exited || ctx.Done();
  });
  const std::optional<int> accepted = events->accepted;
  const std::optional<base::ProcessResult> exited = events->exited;
  lock.unlock();
  // Closing the listener on every way out ends a pending accept.
  ::shutdown(listen_fd, SHUT_RDWR);
  accepter.join();
  ::close(listen_fd);
  // A connection can still arrive between the copy above and the shutdown. The accepter has been
  // joined, so the value is final, and nobody else would close that descriptor.
  if (!accepted) {
    std::lock_guard late(events->mu);
    if (events->accepted) ::close(*events->accepted);
  }

  if (accepted) {
    // The helper is connected: the rendezvous folder has served its purpose. It goes now
    // rather than when osascript exits, which may come after this process has ended.
    RemoveDir(*dir);
    return leakhelper::Client::Dial(hostnet::Socket(*accepted), nonce);
  }
  if (exited) {
    if (passwordPromptCancelled(exited->output)) return base::Fail(leakserve::ErrNotAuthorized);
    // Even a clean exit is a failure here, since no helper connected before it.
    const base::Status how = exited->Exit();
    const std::string status = how ? std::string("exit status 0") : how.error().message();
    return base::Fail(base::Errorf("the deep-test helper did not start: {} {}", status, base::TrimSpace(exited->output)));
  }
  // The prompt is ended either way below; waiting for its exit means the socket folder is
  // gone by the time the caller hears why.
  (void)prompt->Kill();
  {
    std::unique_lock gone(events->mu);
    events->cv.wait_for(gone, kPromptExitLimit, [&] { return events->exited.has_value(); });
  }
  // Running out of time is reported like a cancelled prompt. Past this line only a finished
  // context is left, so ctx.Err() holds the reason.
  if (!settled) return base::Fail(leakserve::ErrNotAuthorized);
  return base::Fail(*ctx.Err());
}

}  // namespace trelm::cli
