// The packet-filter driver: the reference-counted enable with its token file, loading and
// flushing the reset anchor, and clearing what a process that did not finish left behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::pfreset {

inline constexpr std::string_view kPfctl = "/sbin/pfctl";

class Driver {
 public:
  virtual ~Driver() = default;
  // Takes a counted enable reference and returns its token.
  virtual base::Result<std::string> Enable(const base::Context& ctx) = 0;
  // Removes the reset anchor's rules and tables.
  virtual base::Status Flush(const base::Context& ctx) = 0;
  virtual base::Status Load(const base::Context& ctx, std::string_view rules) = 0;
  // Gives the enable reference back.
  virtual base::Status Release(const base::Context& ctx, std::string_view token) = 0;
};

// Runs the packet-filter tool with the arguments (and standard input, when given); returns
// the combined output, or an error whose text carries the arguments and the output.
using Runner = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::vector<std::string>& args, const std::string* stdin_data)>;

// The token printed by the reference-counting enable.
base::Result<std::string> ParseEnableToken(std::string_view output);

// The real tool: "pfctl <args>: <cause>: <trimmed output>" on failure.
base::Result<std::string> RunPfctl(const base::Context& ctx, const std::vector<std::string>& args,
                                   const std::string* stdin_data);

// The driver keeping its token in token_path; the runner defaults to the real tool.
std::unique_ptr<Driver> NewDriver(std::string token_path, Runner runner = RunPfctl);

// Clears a leftover anchor and gives back the reference a leftover token file holds.
// found: the anchor had rules or a token file was there.
struct FlushStaleResult {
  bool found = false;
  std::optional<base::Error> err;
};
FlushStaleResult FlushStale(const base::Context& ctx, const std::string& token_path,
                            const Runner& runner);
FlushStaleResult FlushStaleDarwin(const base::Context& ctx, const std::string& token_path);

}  // namespace trelm::pfreset
