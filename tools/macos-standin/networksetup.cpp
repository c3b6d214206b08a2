/*
 * Treats each link of type "ether" as a service named "Ethernet " plus the device name, and looks
 * the links up afresh on every call. Setting servers validates the list, stores it in a file of
 * that device and then writes the resolver file from the same list; getting servers reads the
 * stored file alone. The resolver file's earlier text is saved before it is first replaced, and an
 * empty list puts it back. The commands for the name caches check their arguments and do nothing
 * more.
 */
#include "networksetup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "airport.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/ip_addr.h"
#include "base/strings.h"
#include "linux_state.h"
#include "state_dir.h"

namespace trelm::standin {
namespace {

constexpr std::string_view kServicePrefix = "Ethernet ";
constexpr std::string_view kEmpty = "Empty";

std::vector<std::string> EthernetDevices() {
  std::vector<std::string> devices;
  auto links = ReadLinks();
  // Links that cannot be read look like a machine without Ethernet: the list is empty, and every
  // service name is then unrecognized.
  if (!links) return devices;
  for (const auto& link : *links) {
    if (link.link_type == "ether") devices.push_back(link.name);
  }
  return devices;
}

// The device of a listed service, or nothing for a name this machine has no service for.
std::optional<std::string> DeviceOf(std::string_view service) {
  // "Ethernet eth0" gives "eth0". The match against the listed devices matters because the name
  // becomes part of a file path in ServersFile.
  if (!service.starts_with(kServicePrefix)) return std::nullopt;
  const std::string device(service.substr(kServicePrefix.size()));
  for (const auto& listed : EthernetDevices()) {
    if (listed == device) return device;
  }
  return std::nullopt;
}

std::string ServersFile(const std::string& device) {
  return StandinStateDir() + "/dns/" + device + ".servers";
}

std::string OriginalResolvConf() { return StandinStateDir() + "/dns/resolv.conf.original"; }

std::vector<std::string> StoredServers(const std::string& device) {
  std::vector<std::string> servers;
  // A service never set has no file and one set to "Empty" has an empty file; both read as no
  // servers.
  auto text = base::ReadFile(ServersFile(device));
  if (!text) return servers;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (!line.empty()) servers.emplace_back(line);
  }
  return servers;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int ListServiceOrder() {
  std::printf("An asterisk (*) denotes that a network service is disabled.\n");
  int order = 1;
  for (const auto& device : EthernetDevices()) {
    std::printf("(%d) %s%s\n(Hardware Port: Ethernet, Device: %s)\n\n", order++,
                std::string(kServicePrefix).c_str(), device.c_str(), device.c_str());
  }
  return 0;
}

int GetDNSServers(const std::string& service) {
  auto device = DeviceOf(service);
  if (!device) return Fail(service + " is not a recognized network service.");
  const auto servers = StoredServers(*device);
  // Having no servers is a success, so a caller must tell this sentence from addresses by its
  // text, not by the exit status.
  if (servers.empty()) {
    std::printf("There aren't any DNS Servers set on %s.\n", service.c_str());
    return 0;
  }
  for (const auto& server : servers) std::printf("%s\n", server.c_str());
  return 0;
}

// The resolver follows the servers set: the machine's own configuration comes back once no
// service sets any.
int WriteResolvConf(const std::vector<std::string>& servers) {
  const std::string resolv = ResolvConfPath();
  const std::string original = OriginalResolvConf();
  if (!servers.empty()) {
    // An existing copy is left alone: a second change of servers would otherwise save the first
    // one's nameserver lines as the original.
    if (!std::filesystem::exists(original)) {
      auto current = base::ReadFile(resolv);
      // A resolver file that cannot be read is saved as empty text, so a copy exists from here on
      // and a later restore writes an empty file.
      if (auto kept = base::WriteFileAtomic(original, current.value_or("")); !kept) {
        return Fail(kept.error().message());
      }
    }
    std::string text;
    for (const auto& server : servers) text += "nameserver " + server + "\n";
    if (auto written = base::WriteFileAtomic(resolv, text, {.mode = 0644}); !written) {
      return Fail(written.error().message());
    }
    return 0;
  }
  auto saved = base::ReadFile(original);
  // With no copy to put back, the resolver file stays as it is and the call still succeeds.
  if (!saved) return 0;
  if (auto written = base::WriteFileAtomic(resolv, *saved, {.mode = 0644}); !written) {
    return Fail(written.error().message());
  }
  // The copy goes only after the restore was written, so a failed write can be retried. Its
  // absence makes the next change of servers save the file anew.
  std::filesystem::remove(original);
  return 0;
}

int SetDNSServers(const std::string& service, const std::vector<std::string>& values) {
  auto device = DeviceOf(service);
  if (!device) return Fail(service + " is not a recognized network service.");
  // Removing the switch is what claims the failure, so of two concurrent calls only one fails.
  std::error_code ignored;
  // This overload returns false for a missing switch and for a failed removal alike, and in both
  // cases the command goes on.
  if (std::filesystem::remove(SetDNSFailsOnceSwitch(), ignored)) {
    return Fail("** Error: The system configuration could not be changed for " + service + ".");
  }
  std::vector<std::string> servers;
  // "Empty" has its meaning only as the sole value; next to other values it goes through the
  // address parser like them.
  const bool empty = values.size() == 1 && values[0] == kEmpty;
  if (!empty) {
    for (const auto& value : values) {
      // The whole list is parsed before anything is written, so one bad address leaves both the
      // stored servers and the resolver file unchanged. What is stored is the parsed address
      // printed back, not the caller's spelling.
      auto addr = base::ParseAddr(value);
      if (!addr) return Fail(value + " is not a valid IP address.");
      servers.push_back(addr->String());
    }
  }
  // Any user may read a service's DNS servers on macOS, as the leak checks do without root.
  if (auto made = base::MkdirAll(StandinStateDir() + "/dns", 0755); !made) {
    return Fail(made.error().message());
  }
  std::string text;
  for (const auto& server : servers) text += server + "\n";
  if (auto written = base::WriteFileAtomic(ServersFile(*device), text, {.mode = 0644}); !written) {
    return Fail(written.error().message());
  }
  return WriteResolvConf(servers);
}

}  // namespace

std::string SetDNSFailsOnceSwitch() { return StandinStateDir() + "/networksetup.setdnsservers.fail-once"; }

std::string ResolvConfPath() {
  const char* path = std::getenv("TRELM_STANDIN_RESOLV_CONF");
  // A variable set to an empty string counts as unset.
  return path != nullptr && *path != '\0' ? path : "/etc/resolv.conf";
}

int Networksetup(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-listnetworkserviceorder") return ListServiceOrder();
  if (args.size() == 1 && args[0] == "-listallhardwareports") return ListAllHardwarePorts();
  if (args.size() == 3 && args[0] == "-setairportpower") return SetAirportPower(args[1], args[2]);
  if (args.size() == 2 && args[0] == "-getdnsservers") return GetDNSServers(args[1]);
  // At least one value is required, so a service name alone ends at the usage message instead of
  // clearing its servers.
  if (args.size() >= 3 && args[0] == "-setdnsservers") {
    return SetDNSServers(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return Fail(
      "usage: networksetup -listnetworkserviceorder | -listallhardwareports | -getdnsservers SERVICE | "
      "-setdnsservers SERVICE (Empty | SERVER...) | -setairportpower DEVICE on|off");
}

// Nothing caches names here beyond the resolver file itself.
int Dscacheutil(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-flushcache") return 0;
  return Fail("usage: dscacheutil -flushcache");
}

int Killall(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "-HUP" && args[1] == "mDNSResponder") return 0;
  return Fail("usage: killall -HUP mDNSResponder");
}

}  // namespace trelm::standin
