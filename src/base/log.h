// The process's log: one event per line, "2006/01/02 15:04:05 message", the stamp in
// local time, written to standard error unless redirected.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/time_text.h"

namespace trelm::base {

// Where log lines go. Write receives one whole line, its newline included, and must
// emit it at once so that lines of several processes sharing a file stay whole.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<LogOutput> StderrLogOutput();
std::shared_ptr<LogOutput> DiscardLogOutput();
// The file at `path`, created with `mode` when missing, written at its end.
Result<std::shared_ptr<LogOutput>> OpenLogFile(const std::string& path, mode_t mode = 0644);

// Sends later lines to `output` (standard error when null); returns the output used
// until now, so a caller can silence the log for a while and put it back.
std::shared_ptr<LogOutput> SetLogOutput(std::shared_ptr<LogOutput> output);

// Where the stamp's time comes from (the system clock when empty); returns the
// previous source.
std::function<TimePoint()> SetLogTimeSource(std::function<TimePoint()> now);

// Writes the stamp, `message` and a newline unless `message` ends with one. Safe to
// call from any thread; lines never interleave.
void LogLine(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Whether debug lines are written: TRELM_DEBUG non-empty when the process started.
bool DebugLogging();
// Overrides the start-up choice.
void SetDebugLogging(bool enabled);

template <typename... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugLogging()) LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void LogFatal(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
  std::exit(1);
}

// Collects the log's lines while it lives (for tests), optionally with a fixed stamp
// time; restores the previous output and time source when destroyed.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(TimePoint fixed_now);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written, byte for byte.
  std::string Text() const;
  // The lines without their newlines.
  std::vector<std::string> Lines() const;
  // The logged messages, one per event, without stamp and final newline.
  std::vector<std::string> Messages() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogOutput> previous_output_;
  std::function<TimePoint()> previous_now_;
  bool fixes_time_ = false;
};

}  // namespace trelm::base
