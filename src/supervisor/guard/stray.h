// Connections still leaving outside the tunnel: when each was first seen, and the two status
// warnings made of them (settling for under five minutes, bypassing after that, naming the
// applications that own them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appattr/pcb.h"
#include "base/clock.h"
#include "base/ip_addr.h"
#include "stats/warning.h"

namespace trelm::supervisor {

inline constexpr std::chrono::seconds kStrayStubbornAfter{300};

struct StrayKey {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  base::IPAddr remote;  // IPv4 in mapped form stored as plain IPv4
  std::int32_t pid = 0;

  auto operator<=>(const StrayKey&) const = default;
};

StrayKey StrayKeyOf(const appattr::PCB& pcb);

// First-seen times of outside connections; after each classification it holds exactly the
// connections of that round.
class StrayTracker {
 public:
  struct Split {
    std::vector<appattr::PCB> settling;
    std::vector<appattr::PCB> bypassing;
  };
  Split Classify(base::Clock::TimePoint now, const std::vector<appattr::PCB>& outside);
  std::optional<base::Clock::TimePoint> FirstSeenOf(const appattr::PCB& pcb) const;

 private:
  std::map<StrayKey, base::Clock::TimePoint> first_seen_;
};

struct StrayInputs {
  std::string device;
  std::vector<base::IPAddr> physical;
  std::function<bool(std::int32_t)> skip;
  // Asked once per computation; may be empty.
  std::function<std::vector<base::IPPrefix>()> routed_around;
  std::function<std::string(std::int32_t)> name;
  std::function<std::string(std::int32_t)> bundle;
  std::function<std::optional<std::int64_t>(std::int32_t)> uid;
  StrayTracker* tracker = nullptr;
};

// The bypassing warning, then the settling warning, each only when it applies.
std::vector<stats::Warning> StrayWarningsFrom(const StrayInputs& in,
                                              const std::vector<appattr::PCB>& records,
                                              base::Clock::TimePoint now);

stats::Warning SettlingConnectionWarning(const std::string& device, std::size_t count);
stats::Warning StrayConnectionWarning(const std::string& device,
                                      const std::vector<appattr::PCB>& bypassing,
                                      const std::function<std::string(std::int32_t)>& name);
std::vector<stats::BypassingApp> BypassingAppDetails(
    const std::vector<appattr::PCB>& bypassing,
    const std::function<std::string(std::int32_t)>& name,
    const std::function<std::string(std::int32_t)>& bundle,
    const std::function<std::optional<std::int64_t>(std::int32_t)>& uid,
    const std::function<std::optional<base::Clock::TimePoint>(const appattr::PCB&)>& first_seen);

// The application's name, or "PID <id>" when it has none.
std::string StrayAppName(std::int32_t pid, const std::function<std::string(std::int32_t)>& name);

}  // namespace trelm::supervisor
