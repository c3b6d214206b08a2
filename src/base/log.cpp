/*
 * Builds each stamped line under one process-wide mutex and hands it to the current output, so
 * lines arrive there one at a time, in the order their stamps were read. Output and time source
 * live in a shared state whose setters return the old value for the caller to put back. The debug
 * flag is a separate atomic, so checking it takes no lock. LogCapture uses the same setters to
 * install a collecting sink and undoes that on destruction.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/system_error.h"

namespace trelm::base {
namespace {

// Writes all of `data` with as few write calls as the descriptor allows.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    // A signal that arrives before a byte is written leaves the data intact, so the call is
    // repeated. Other failures drop the rest of the line, as Write has no way to report them.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data.remove_prefix(static_cast<size_t>(written));
  }
}

// Closes the descriptor only when owned: a log file's goes with the last reference to its output,
// while standard error is left open.
class FdOutput : public LogOutput {
 public:
  FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdOutput() override {
    if (owned_) ::close(fd_);
  }
  void Write(std::string_view line) override { WriteAll(fd_, line); }

 private:
  int fd_;
  bool owned_;
};

class DiscardOutput : public LogOutput {
 public:
  void Write(std::string_view) override {}
};

// The stamp "2006/01/02 15:04:05 " is 20 bytes.
constexpr size_t kStampLength = 20;

struct LogState {
  std::mutex mutex;  // guards output and now, and orders the lines
  std::shared_ptr<LogOutput> output = StderrLogOutput();
  std::function<TimePoint()> now;
};

// Built on first use, so code running before main in another source file can already log.
LogState& State() {
  static LogState state;
  return state;
}

std::atomic<bool>& DebugFlag() {
  // Any non-empty value turns the flag on, "0" included.
  static std::atomic<bool> flag{[] {
    const char* value = std::getenv("TRELM_DEBUG");
    return value != nullptr && *value != '\0';
  }()};
  return flag;
}

// Reads TRELM_DEBUG while the process starts, before main can change the environment.
[[maybe_unused]] const bool kDebugReadAtStart = DebugFlag().load();

}  // namespace

std::shared_ptr<LogOutput> StderrLogOutput() {
  static const auto output = std::make_shared<FdOutput>(STDERR_FILENO, false);
  return output;
}

std::shared_ptr<LogOutput> DiscardLogOutput() { return std::make_shared<DiscardOutput>(); }

Result<std::shared_ptr<LogOutput>> OpenLogFile(const std::string& path, mode_t mode) {
  // O_APPEND puts each write at the file's current end, even when another process has added lines
  // since.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::make_shared<FdOutput>(fd, true);
}

std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  auto previous = std::move(state.output);
  state.output = output ? std::move(output) : StderrLogOutput();
  return previous;
}

std::function<TimePoint()> SetLogTimeSource(std::function<TimePoint()> now) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  auto previous = std::move(state.now);
  state.now = std::move(now);
  return previous;
}

void LogLine(std::string_view message) {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  // Runs under the lock, so a time source that itself logs or calls a setter would deadlock.
  const TimePoint now = state.now ? state.now() : std::chrono::system_clock::now();
  std::string line = FormatLogStamp(now);
  line += ' ';
  line += message;
  // The space added above keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  state.output->Write(line);
}

bool DebugLogging() { return DebugFlag().load(); }
void SetDebugLogging(bool enabled) { DebugFlag().store(enabled); }

class LogCapture::Sink : public LogOutput {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(line);
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_output_(SetLogOutput(sink_)) {}

LogCapture::LogCapture(TimePoint fixed_now) : LogCapture() {
  // Needed because previous_now_ may rightly be empty, when the system clock was in use.
  fixes_time_ = true;
  previous_now_ = SetLogTimeSource([fixed_now] { return fixed_now; });
}

LogCapture::~LogCapture() {
  if (fixes_time_) SetLogTimeSource(std::move(previous_now_));
  SetLogOutput(std::move(previous_output_));
}

std::string LogCapture::Text() const {
  std::string text;
  for (const std::string& event : sink_->Events()) text += event;
  return text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  for (const std::string& event : sink_->Events()) {
    // For "2006/01/02 15:04:05 hello\n", 26 bytes, this takes 26 - 20 - 1 = 5 bytes from offset
    // 20.
    messages.push_back(event.substr(kStampLength, event.size() - kStampLength - 1));
  }
  return messages;
}

}  // namespace trelm::base
