// Test-only: the log lines written while a LogCapture lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"

namespace trelm::guardian::lan {

// The constructor installs a sink and keeps the output it replaced, which the destructor puts
// back. Nested captures therefore have to end in reverse order.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(base::SetLogOutput(sink_)) {}
  ~LogCapture() { base::SetLogOutput(previous_); }
  std::string Text() const {
    std::lock_guard lock(sink_->mu);
    return sink_->text;
  }

 private:
  struct Sink : base::LogOutput {
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text.append(line);
    }
    std::mutex mu;
    std::string text;
  };
  // Declared before previous_ because members are initialized in this order, and previous_'s
  // initializer passes sink_ on.
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::LogOutput> previous_;
};

}  // namespace trelm::guardian::lan
