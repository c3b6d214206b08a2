#include "platform/neighbors.h"

#include <charconv>
#include <system_error>

#include "base/file.h"
#include "base/strings.h"

namespace trelm::platform {
namespace {

constexpr char kArpTable[] = "/proc/net/arp";
// Thousands of neighbours; a larger table is not read.
constexpr std::size_t kMaxTableBytes = 1 << 20;
// ATF_COM: the entry is complete (the address was resolved).
constexpr unsigned kComplete = 0x2;

}  // namespace

namespace detail {

// Lines: "IP address  HW type  Flags  HW address  Mask  Device", the first a header.
std::optional<std::string> HardwareAddressIn(std::string_view table, std::string_view ipv4) {
  for (std::string_view line : base::Split(table, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 4 || fields[0] != ipv4) continue;
    std::string_view flag_text = fields[2];
    if (flag_text.starts_with("0x")) flag_text.remove_prefix(2);
    unsigned flags = 0;
    const auto [end, ec] = std::from_chars(flag_text.data(), flag_text.data() + flag_text.size(), flags, 16);
    if (ec != std::errc{} || end != flag_text.data() + flag_text.size()) continue;
    if ((flags & kComplete) == 0 || fields[3] == "00:00:00:00:00:00") continue;
    return base::ToLower(fields[3]);
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> NeighborHardwareAddress(std::string_view ipv4) {
  auto table = base::ReadFileLimited(kArpTable, kMaxTableBytes);
  if (!table) return std::nullopt;
  return detail::HardwareAddressIn(*table, ipv4);
}

}  // namespace trelm::platform
