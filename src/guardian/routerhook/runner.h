// Runs the administrator's "router-mode-hook" beside the configuration: only when trusted,
// never through a shell, within 20 s, with its combined output logged in a trimmed tail.
// Secrets (the pairing code) go to its standard input, never into its arguments, which every
// local user can read in the process table.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::guardian {

inline constexpr std::chrono::seconds kRouterModeHookTimeout{20};
inline const base::Sentinel ErrNoRouterHook{"no trusted router-mode-hook next to the config"};

// One call of the hook: its arguments (the first is the action) and what its standard input
// carries; empty input means the null device.
struct HookCall {
  std::vector<std::string> args;
  std::string input;
};

using RouterHookRunnerFunc = std::function<base::Status(const base::Context&, const HookCall&)>;

struct HookRunLimits {
  std::chrono::nanoseconds timeout = kRouterModeHookTimeout;
  // How long the output may stay open after the hook ended (a child of it may hold it).
  std::chrono::milliseconds output_grace{1000};
};

// "router-mode-hook" in the configuration path's directory.
std::string RouterHookPath(const std::string& config_path);

// Runs the hook at hook_path when it is trusted (else ErrNoRouterHook, nothing logged), logs
// "guardian_router_mode_hook ..." and returns the run's error.
base::Status RunRouterHook(const base::Context& ctx, const std::string& hook_path,
                           const HookCall& call, const HookRunLimits& limits = {});

// The runner for the hook beside config_path, looked up and checked anew at every call.
RouterHookRunnerFunc RouterHookRunner(const std::string& config_path);

// The Manager's hook: calls the runner with the action as its only argument and drops the
// result; empty without router mode or without a configuration path.
std::function<void(const base::Context&, std::string_view)> RouterModeHookFrom(
    const std::string& config_path, bool router_mode);

}  // namespace trelm::guardian
