/*
 * Turns the raw bytes of a kernel socket list into PCB values and helps to name the process behind
 * each. ParsePcbList walks the records in order, holding the ports and addresses of one record
 * until a socket record supplies the process ids. ChooseOwner then picks a live process from those
 * two ids.
 */
#include "appattr/pcb.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "platform/socket_list.h"

namespace trelm::appattr {

namespace L = platform::pcblist;

namespace {

constexpr std::size_t kMinListLength = 24;
constexpr std::size_t kRecordHeader = 8;

std::uint32_t U32(std::span<const std::uint8_t> data, std::size_t at) {
  std::uint32_t value;
  // Copied bytewise because the offset need not be aligned; the value is read in the machine's own
  // byte order, unlike the ports.
  std::memcpy(&value, data.data() + at, sizeof value);
  return value;
}

std::uint16_t NetU16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

base::IPAddr Addr4(std::span<const std::uint8_t> data, std::size_t at) {
  return base::IPAddr::From4({data[at], data[at + 1], data[at + 2], data[at + 3]});
}

void ReadInpcb(std::span<const std::uint8_t> record, PCB& pcb) {
  // Clears what an earlier record left, since the early returns below skip some fields.
  pcb = PCB{};
  pcb.RemotePort = NetU16(record, L::kRemotePort);
  pcb.LocalPort = NetU16(record, L::kLocalPort);
  if (record.size() < L::kAddrMinLength) return;
  pcb.BoundToInterface = (U32(record, L::kFlags) & L::kFlagBoundToInterface) != 0;
  if ((record[L::kVersionFlags] & L::kVersionIPv4) == 0) return;
  pcb.RemoteAddr = Addr4(record, L::kRemoteAddr4);
  pcb.LocalAddr = Addr4(record, L::kLocalAddr4);
}

}  // namespace

base::Result<std::vector<PCB>> ParsePcbList(std::span<const std::uint8_t> data) {
  if (data.size() < kMinListLength) return base::Fail(ErrShortPcbList);
  const std::uint32_t header = U32(data, 0);
  if (header < kRecordHeader || header > data.size()) {
    return base::Fail(base::Errorf("pcblist header length {} out of range", header));
  }
  std::vector<PCB> out;
  PCB pending;
  bool have_pending = false;
  std::size_t at = header;
  while (data.size() - at >= kRecordHeader) {
    const std::uint32_t length = U32(data, at);
    const std::uint32_t kind = U32(data, at + 4);
    // A length below the header, such as 0, could keep the walk in place forever; a length past
    // the end would read outside the data.
    if (length < kRecordHeader || length > data.size() - at) break;
    const auto record = data.subspan(at, length);
    // A second such record before a socket replaces the pending one, while a too short one leaves
    // it alone.
    if (kind == L::kKindInpcb && length >= L::kPortsMinLength) {
      ReadInpcb(record, pending);
      have_pending = true;
    } else if (kind == L::kKindSocket && have_pending && length >= L::kSocketMinLength) {
      pending.LastPID = static_cast<std::int32_t>(U32(record, L::kLastPID));
      pending.EPID = static_cast<std::int32_t>(U32(record, L::kEPID));
      out.push_back(pending);
      have_pending = false;
    }
    // Records are padded to 8 bytes: a length of 20 moves on by 24.
    const std::size_t step = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
    // Keeps at below the size, so the unsigned subtraction in the loop condition cannot wrap.
    if (step >= data.size() - at) break;
    at += step;
  }
  return out;
}

std::int32_t ChooseOwner(const PCB& pcb, const std::function<bool(std::int32_t)>& alive) {
  for (const std::int32_t pid : {pcb.EPID, pcb.LastPID}) {
    // The sign is tested first, so alive is not called for 0 or a negative id.
    if (pid > 0 && alive(pid)) return pid;
  }
  return 0;
}

std::string ExecPathFromProcArgs(std::string_view record) {
  if (record.size() < 4) return "";
  const std::string_view rest = record.substr(4);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return "";
  return std::string(rest.substr(0, nul));
}

}  // namespace trelm::appattr
