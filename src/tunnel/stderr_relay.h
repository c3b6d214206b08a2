// Relay of a proxy-core child's standard error into the log: each line redacted, cut,
// kept among the last few for diagnosis, and folded when it repeats, so a chatty child
// neither floods the log nor leaks its share link.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel::detail {

inline constexpr std::string_view kRedactedSecret = "<redacted>";
inline constexpr std::size_t kRecentStderrLines = 20;
inline constexpr std::size_t kStderrLineBytes = 512;
inline constexpr std::size_t kRememberedLines = 64;
inline constexpr std::chrono::seconds kFoldWindow{60};

// The texts that must never reach the log for a share link: the link itself and its
// credentials (user information and password parameters), raw and percent-decoded, so a
// child that echoes only its password or an unescaped form of the link leaks nothing.
std::vector<std::string> linkSecrets(std::string_view link);

class stderrSink final : public StderrHook {
 public:
  // `label` leads each log line ("brook" or "singbox"). Blank secrets are dropped; the
  // others are used exactly as given, in order.
  stderrSink(std::string label, const std::vector<std::string>& secrets,
             const base::Clock& clock = base::RealClock());

  // One line of the child's output, without its newline.
  void WriteLine(std::string_view raw) override;
  // The stream ended: the summaries of every folded line still held are logged.
  void Flush() override;
  // The last lines kept (redacted and cut), oldest first.
  std::vector<std::string> RecentStderr() const override;

 private:
  struct repeatState {
    base::Clock::TimePoint lastLogged;
    int folded = 0;
  };

  std::string clean(std::string_view raw) const;
  // Under mu_: what to log for `line`, the fold summaries of evicted lines first.
  std::vector<std::string> admit(const std::string& line);
  void logAll(const std::vector<std::string>& messages) const;

  const std::string label_;
  std::vector<std::string> secrets_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::string> recent_;
  std::map<std::string, repeatState, std::less<>> repeats_;
};

// "line [同一行重复 N 次已折叠]".
std::string foldSummary(std::string_view line, int count);

// Starts the command with its standard error relayed, through a sink of its own labelled
// `label` that redacts `secrets`, into the log.
base::Result<std::shared_ptr<Runner>> startWithStderr(ChildCommand command, std::string label,
                                                      std::vector<std::string> secrets);

}  // namespace trelm::tunnel::detail
