/*
 * Carries out the helper's work on macOS: capturing packets, blocking one address through pf and
 * switching Wi-Fi off for a while. Block and WifiCycle leave a small file in the state directory
 * while their change is in force, and remove it only when the undo command succeeds. Restore uses
 * those files, together with the rules still loaded, to finish whatever was left undone. The
 * commands and the capture opener come from the options, so they can be replaced. mu_ guards the
 * running capture only.
 */
#include "leakhelper/darwin_ops.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "leakhelper/wifi.h"
#include "pfreset/driver.h"
#include "platform/packet_capture.h"
#include "platform/system_command.h"

namespace trelm::leakhelper {
namespace {

// Each undo step, and the release after a failed token write, has a limit of its own: a hung
// pfctl or networksetup must not keep the network blocked or off.
constexpr auto kStepLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxStateFile = 4096;

base::Status RunNetworksetup(const base::Context& ctx, std::vector<std::string> args) {
  auto run = platform::RunSystemCommand(ctx, kNetworksetup, std::move(args));
  if (!run) return base::Fail(run.error());
  return run->Exit();
}

// The text becomes standard input, where Block passes its rules for "-f -". Output is returned
// along with a failing exit status; only a command that could not be run has none.
PfctlRun RunPfctl(const base::Context& ctx, std::string_view stdin_text, std::vector<std::string> args) {
  base::ProcessSpec spec = platform::SystemCommand(kPfctl, std::move(args));
  if (!stdin_text.empty()) spec.stdin_data = std::string(stdin_text);
  spec.Combined();
  auto run = base::RunProcess(ctx, std::move(spec));
  if (!run) return PfctlRun{.status = base::Fail(run.error())};
  return PfctlRun{.output = run->output, .status = run->Exit()};
}

base::Result<std::unique_ptr<platform::PacketCapture>> OpenDevice(const std::string& iface) {
  return platform::OpenPacketCapture(iface);
}

base::Status WriteState(const std::string& path, std::string_view text) {
  // Mode 0600 lets only the owner read or change the file.
  return base::WriteFileAtomic(path, text, {.mode = 0600});
}

// The trimmed content; nothing when the file cannot be read.
std::optional<std::string> ReadState(const std::string& path) {
  auto text = base::ReadFileLimited(path, kMaxStateFile);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

}  // namespace

std::string BlockRules(const base::IPAddr& address) {
  const base::IPAddr addr = address.Unmap().WithZone("");
  const std::string_view family = addr.Is4() ? "inet" : "inet6";
  const std::string text = addr.String();
  return fmt::format("block drop out quick {} from any to {}\nblock drop in quick {} from {} to any\n", family, text,
                     family, text);
}

DarwinOps::DarwinOps(std::string state_dir, DarwinOpsOptions options)
    : state_dir_(std::move(state_dir)), options_(std::move(options)) {
  if (!options_.networksetup) options_.networksetup = RunNetworksetup;
  if (!options_.pfctl) options_.pfctl = RunPfctl;
  if (!options_.open_capture) options_.open_capture = OpenDevice;
}

// Stops the capture only; a block or a Wi-Fi change is left to Restore.
DarwinOps::~DarwinOps() { CaptureStop(); }

std::string DarwinOps::StatePath(std::string_view file) const {
  return (std::filesystem::path(state_dir_) / file).string();
}

base::Status DarwinOps::CaptureStart(const base::Context&, std::string_view iface) {
  // Held until the new capture is stored, so two starts at once cannot both find none running.
  std::lock_guard lock(mu_);
  if (capture_) return base::Fail(base::Error("a capture is already running"));
  auto hardware = platform::InterfaceHardwareAddress(iface);
  if (!hardware) return base::Fail(hardware.error());
  if (hardware->size() != 6) return base::Fail(base::Errorf("{} has no Ethernet address", iface));
  const std::string name(iface);
  auto device = options_.open_capture(name);
  if (!device) return base::Fail(device.error());
  // The same opener is passed on, so the capture can reopen the interface if it goes away.
  capture_ = std::make_unique<BpfCapture>(std::move(*device), name, *hardware, options_.open_capture);
  return base::Ok();
}

CaptureResult DarwinOps::CaptureStop() {
  std::unique_ptr<BpfCapture> capture;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but stopped outside it, since Stop waits for the reader thread.
    capture = std::move(capture_);
  }
  if (!capture) return {};
  return capture->Stop();
}

base::Status DarwinOps::Block(const base::Context& ctx, const base::IPAddr& address, base::Duration duration) {
  auto enabled = options_.pfctl(ctx, "", {"-E"});
  if (!enabled.status) return base::Fail(base::Errorf("pfctl -E: {}", enabled.status.error()));
  auto token = pfreset::ParseEnableToken(enabled.output);
  if (!token) return base::Fail(token.error());
  // The token is saved before any rule is loaded, so an interrupted block can still be undone. If
  // it cannot be saved, pf is released at once, under a fresh context because the caller's may
  // have ended.
  if (auto written = WriteState(StatePath(kTokenFile), *token); !written) {
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStepLimit);
    (void)options_.pfctl(limited, "", {"-X", *token});
    cancel();
    return base::Fail(written.error());
  }
  base::Status outcome = base::Ok();
  auto loaded = options_.pfctl(ctx, BlockRules(address), {"-a", std::string(kPfAnchor), "-f", "-"});
  if (!loaded.status) {
    outcome = base::Fail(base::Errorf("load the block: {}", loaded.status.error()));
  } else {
    ctx.Wait(duration);
  }
  // Also runs after a failed load, because the token must be released in that case too. A failed
  // undo does not change the outcome; a token that was not released stays on file for Restore.
  Unblock();
  return outcome;
}

bool DarwinOps::Unblock() {
  // Independent of any caller's context, so the undo runs even after a cancelled request. One
  // limit covers both commands.
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStepLimit);
  bool ok = options_.pfctl(limited, "", {"-a", std::string(kPfAnchor), "-F", "all"}).status.has_value();
  const std::string token_path = StatePath(kTokenFile);
  // The token is released even if the flush failed. With no token file, the result rests on the
  // flush alone.
  if (auto token = ReadState(token_path)) {
    if (options_.pfctl(limited, "", {"-X", *token}).status) {
      ::unlink(token_path.c_str());
    } else {
      ok = false;  // the file stays for a later clean-up
    }
  }
  cancel();
  return ok;
}

base::Status DarwinOps::WifiCycle(const base::Context& ctx, std::string_view device, base::Duration duration) {
  const std::string name(device);
  // Noted before the radio is touched; if that fails, Wi-Fi is left as it was.
  if (auto noted = WriteState(StatePath(kWifiOffFile), name); !noted) return noted;
  base::Status off = base::Ok();
  {
    auto [limited, cancel] = base::WithTimeout(ctx, kStepLimit);
    off = options_.networksetup(limited, {"-setairportpower", name, "off"});
    cancel();
  }
  if (off) ctx.Wait(duration);
  // Turned on even when switching off reported an error, because a command that timed out may
  // still have taken effect. A failure here is reported ahead of that error, since it leaves the
  // machine offline.
  if (!WifiOn(name)) return base::Fail(base::Error("Wi-Fi could not be turned back on"));
  if (!off) return base::Fail(base::Errorf("turn Wi-Fi off: {}", off.error()));
  return base::Ok();
}

bool DarwinOps::WifiOn(const std::string& device) {
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStepLimit);
  const bool on = options_.networksetup(limited, {"-setairportpower", device, "on"}).has_value();
  cancel();
  // The note goes only on success, so Restore tries again otherwise.
  if (on) ::unlink(StatePath(kWifiOffFile).c_str());
  return on;
}

RestoreReport DarwinOps::Restore(const base::Context& ctx) {
  CaptureStop();
  RestoreReport report{.OK = true};
  auto listed = options_.pfctl(ctx, "", {"-a", std::string(kPfAnchor), "-s", "rules"});
  const bool token_left = std::filesystem::exists(StatePath(kTokenFile));
  // A listing that fails counts as not empty, so the clean-up runs when in doubt.
  const bool anchor_empty = listed.status && base::TrimSpace(listed.output).empty();
  // With an empty anchor and no token file, Unblock is not called. If it fails, the user gets the
  // flush command to run by hand.
  if ((!anchor_empty || token_left) && !Unblock()) {
    report.OK = false;
    report.Commands.push_back(fmt::format("sudo pfctl -a {} -F all", kPfAnchor));
  }
  // Without a noted device name there is nothing to switch on, and the report keeps its state.
  if (auto device = ReadState(StatePath(kWifiOffFile)); device && !device->empty() && !WifiOn(*device)) {
    report.OK = false;
    report.Commands.push_back("networksetup -setairportpower " + *device + " on");
  }
  return report;
}

}  // namespace trelm::leakhelper
