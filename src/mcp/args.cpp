/*
 * Turns the typed inputs of the tools into argument vectors for the program's own subcommands, and
 * searches raw JSON arguments for control characters. The builders start from fixed words and pass
 * optional values through one helper that drops blank ones. They share no state and do not look
 * for control characters themselves, so that search is a separate call on the JSON.
 */
#include "mcp/args.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace trelm::mcp {
namespace {

// "--name=value" when the value holds more than white space; the value as given.
void AddWhenPresent(std::vector<std::string>& args, std::string_view name,
                    const std::string& value) {
  // Trimming only decides whether the value is present; " 8s " would still be passed with its
  // blanks.
  if (base::TrimSpace(value).empty()) return;
  args.push_back(fmt::format("--{}={}", name, value));
}

bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below 0x20, so the cast comes first.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < text.size()) {
      // U+0085 is 0xC2 0x85 and is caught; U+00A0 is 0xC2 0xA0 and passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

// Returns the member's key, not its text; for a string inside a list it is the list's key.
// Anything but an object gives no answer.
std::optional<std::string> firstControlledArgument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const auto& [key, value] : arguments.items()) {
    if (value.is_string() && HasControlCharacter(value.get_ref<const std::string&>())) return key;
    if (!value.is_array()) continue;
    for (const nlohmann::json& item : value) {
      if (item.is_string() && HasControlCharacter(item.get_ref<const std::string&>())) return key;
    }
  }
  return std::nullopt;
}

std::vector<std::string> inspectArgs(const std::string& config_path, const InspectIn& in) {
  std::vector<std::string> args{"inspect", "--json", "--config", config_path};
  // A skip wins over a probe when both are set.
  if (!in.probe || in.skip_probe) args.emplace_back("--skip-probe");
  AddWhenPresent(args, "target", in.target);
  AddWhenPresent(args, "timeout", in.timeout);
  return args;
}

std::vector<std::string> leakCheckArgs(const std::string& config_path, const LeakCheckIn& in) {
  std::vector<std::string> args{"leak-check", "--json", "--config", config_path};
  if (in.network) args.emplace_back("--network");
  AddWhenPresent(args, "network-timeout", in.network_timeout);
  for (const std::string& ip : in.expected_ips) AddWhenPresent(args, "expected-ip", ip);
  return args;
}

std::vector<std::string> protectionArgs() { return {"status", "--json"}; }

std::vector<std::string> appsArgs(const AppsIn& in) {
  std::vector<std::string> args{"apps", "--json"};
  AddWhenPresent(args, "for", in.for_window);
  return args;
}

std::vector<std::string> explainArgs(const std::string& target) {
  return {"explain", "--json", target};
}

std::vector<std::string> observeArgs(const ObserveIn& in) {
  std::vector<std::string> args{"observe", "--json"};
  AddWhenPresent(args, "duration", in.duration);
  AddWhenPresent(args, "interval", in.interval);
  AddWhenPresent(args, "scenario", in.scenario);
  return args;
}

}  // namespace trelm::mcp
