/*
 * Parses text the caller already has: ss listener lines into process names and pids, and cgroup
 * text into a service name. It runs no command and reads no file itself. parseSSListeners leaves
 * Unit empty in its holders, and Text then prints just the name and pid.
 */
#include "serverhost/port_holders.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"

namespace trelm::serverhost {
namespace {

// The state and queue columns contain no colon, so the first field with one is the local address;
// the peer address comes after it.
std::string_view localAddressOf(std::string_view line) {
  for (std::string_view field : base::Fields(line)) {
    if (field.find(':') != std::string_view::npos) return field;
  }
  return {};
}

bool portIs(std::string_view address, int port) {
  // The last colon starts the port, so [::]:443 gives 443. Digits must fill the rest, so a port of
  // * matches nothing.
  const std::string_view digits = address.substr(address.rfind(':') + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value == port;
}

// Every ("name",pid=N of the line, in order.
void collectHolders(std::string_view line, std::vector<portHolder>& out) {
  constexpr std::string_view kOpen = "(\"";
  constexpr std::string_view kPid = "\",pid=";
  for (std::size_t at = line.find(kOpen); at != std::string_view::npos; at = line.find(kOpen, at + 1)) {
    const std::size_t name_start = at + kOpen.size();
    const std::size_t quote = line.find('"', name_start);
    if (quote == std::string_view::npos) return;
    // An entry without a pid, such as ("x",fd=3), is skipped and the search goes on.
    if (line.substr(quote, kPid.size()) != kPid) continue;
    const char* digits = line.data() + quote + kPid.size();
    int pid = 0;
    const auto [end, ec] = std::from_chars(digits, line.data() + line.size(), pid);
    if (ec != std::errc() || end == digits) continue;
    out.push_back({.PID = pid, .Process = std::string(line.substr(name_start, quote - name_start))});
  }
}

}  // namespace

std::string portHolder::Text() const {
  if (Unit.empty()) return fmt::format("{} (pid {})", Process, PID);
  return fmt::format("{} (pid {}, {})", Process, PID, Unit);
}

std::vector<portHolder> parseSSListeners(std::string_view output, int port) {
  std::vector<portHolder> holders;
  for (std::string_view line : base::Split(output, "\n")) {
    const std::string_view address = localAddressOf(line);
    if (address.empty() || !portIs(address, port)) continue;
    collectHolders(line, holders);
  }
  // A process holding the port on two addresses appears twice; duplicates are kept.
  return holders;
}

std::string unitFromCgroup(std::string_view text) {
  for (std::string_view line : base::Split(text, "\n")) {
    const auto parts = base::Split(base::TrimSpace(line), "/");
    // Walking from the end finds the innermost service: a.service/b.service gives b.service.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (it->ends_with(".service")) return std::string(*it);
    }
  }
  return {};
}

}  // namespace trelm::serverhost
