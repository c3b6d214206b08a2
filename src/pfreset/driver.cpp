/*
 * Turns packet-filter operations into pfctl command lines issued through a Runner, so the same
 * logic works with the real tool or a substitute. In a normal run Enable obtains a token and
 * writes it to disk, Load and Flush act on one anchor, and Release hands the token back and
 * deletes the file. That file is the state that outlives the process: FlushStale reads it at a
 * later time to undo an interrupted run. Clean-up steps collect their errors instead of stopping
 * at the first.
 */
#include "pfreset/driver.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/system_command.h"
#include "pfreset/rules.h"

namespace trelm::pfreset {
namespace {

std::optional<base::Error> JoinErrors(std::vector<base::Error> errors) {
  // A single error passes through unchanged; only two or more are combined, so "flush failed"
  // alone keeps its exact text.
  if (errors.empty()) return std::nullopt;
  if (errors.size() == 1) return std::move(errors.front());
  return base::Join(std::move(errors));
}

std::vector<base::Error> FlushAnchor(const base::Context& ctx, const Runner& run) {
  std::vector<base::Error> errors;
  // Both flushes run even if the first fails, so the caller may get zero, one or two errors. The
  // capital in "Tables" is pfctl's own spelling.
  for (const char* what : {"rules", "Tables"}) {
    auto out = run(ctx, {"-a", std::string(kAnchor), "-F", what}, nullptr);
    if (!out) errors.push_back(std::move(out.error()));
  }
  return errors;
}

class PfctlDriver final : public Driver {
 public:
  PfctlDriver(std::string token_path, Runner runner)
      : token_path_(std::move(token_path)), run_(std::move(runner)) {}

  base::Result<std::string> Enable(const base::Context& ctx) override {
    auto out = run_(ctx, {"-E"}, nullptr);
    if (!out) return base::Fail(std::move(out.error()));
    auto token = ParseEnableToken(*out);
    if (!token) return token;
    // The token must be on disk before the caller gets it, or a crash would leave a reference
    // nobody can return. If writing fails, the reference is given back at once and the write error
    // is the one reported.
    if (auto written = base::WriteFileAtomic(token_path_, *token + "\n"); !written) {
      (void)run_(ctx, {"-X", *token}, nullptr);
      return base::Fail(base::Errorf("recording the pf token: {}", written.error()));
    }
    return token;
  }

  base::Status Flush(const base::Context& ctx) override {
    if (auto err = JoinErrors(FlushAnchor(ctx, run_))) return base::Fail(std::move(*err));
    return base::Ok();
  }

  base::Status Load(const base::Context& ctx, std::string_view rules) override {
    // The runner takes a pointer to a string, so the view is copied into a local that lives
    // through the call; "-f -" makes pfctl read it from standard input.
    std::string input(rules);
    auto out = run_(ctx, {"-a", std::string(kAnchor), "-f", "-"}, &input);
    if (!out) return base::Fail(std::move(out.error()));
    return base::Ok();
  }

  base::Status Release(const base::Context& ctx, std::string_view token) override {
    auto out = run_(ctx, {"-X", std::string(token)}, nullptr);
    // The file goes even when pfctl refused the token, so a later FlushStale will not try that
    // token again.
    std::remove(token_path_.c_str());
    if (!out) return base::Fail(std::move(out.error()));
    return base::Ok();
  }

 private:
  std::string token_path_;
  Runner run_;
};

}  // namespace

base::Result<std::string> ParseEnableToken(std::string_view output) {
  for (auto line : base::Split(output, "\n")) {
    // The line is cut at its first colon and the trimmed label must equal "Token" exactly: "
    // Token:  42 " gives 42, while "my Token : 5" is passed over. An empty value does not end the
    // search.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = base::TrimSpace(line.substr(colon + 1));
    if (base::TrimSpace(line.substr(0, colon)) == "Token" && !value.empty()) {
      return std::string(value);
    }
  }
  return base::Fail(base::Error("pfctl -E printed no Token line"));
}

base::Result<std::string> RunPfctl(const base::Context& ctx, const std::vector<std::string>& args,
                                   const std::string* stdin_data) {
  base::ProcessSpec spec = platform::SystemCommand(kPfctl, args);
  if (stdin_data) spec.stdin_data = *stdin_data;
  spec.Combined();
  auto joined = base::JoinStrings(args, " ");
  auto result = base::RunProcess(ctx, std::move(spec));
  if (!result) return base::Fail(base::Errorf("pfctl {}: {}", joined, result.error()));
  // A process that ran but exited badly is a separate failure from one that could not be run, and
  // here pfctl's own output is added to the message.
  if (auto exit = result->Exit(); !exit) {
    return base::Fail(base::Errorf("pfctl {}: {}: {}", joined, exit.error(),
                                   base::TrimSpace(result->output)));
  }
  return std::move(result->output);
}

std::unique_ptr<Driver> NewDriver(std::string token_path, Runner runner) {
  return std::make_unique<PfctlDriver>(std::move(token_path), std::move(runner));
}

FlushStaleResult FlushStale(const base::Context& ctx, const std::string& token_path,
                            const Runner& runner) {
  std::vector<base::Error> errors;
  auto listing = runner(ctx, {"-a", std::string(kAnchor), "-s", "rules"}, nullptr);
  // A failed listing counts as no rules and is not reported; the token file is still handled
  // below.
  bool found = listing && !base::TrimSpace(*listing).empty();
  if (found) errors = FlushAnchor(ctx, runner);
  auto content = base::ReadFile(token_path);
  if (!content) return {found, JoinErrors(std::move(errors))};
  if (auto token = base::TrimSpace(*content); !token.empty()) {
    auto released = runner(ctx, {"-X", std::string(token)}, nullptr);
    if (!released) errors.push_back(std::move(released.error()));
  }
  // Reached for a blank token too, which skips the release but still removes the file. A file that
  // has vanished since it was read is no error.
  if (std::remove(token_path.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(base::PathError("remove", token_path, errno));
  }
  return {true, JoinErrors(std::move(errors))};
}

FlushStaleResult FlushStaleDarwin(const base::Context& ctx, const std::string& token_path) {
  return FlushStale(ctx, token_path, RunPfctl);
}

}  // namespace trelm::pfreset
