// What the machine itself does with a packet to one destination before the Core's own
// routing decision: how the name resolves, what kind of address it is, which route the kernel
// picks, which a program bound to the physical interface would get, and whether the packet
// enters the Core's TUN. A pure judgement of facts a caller gathered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ip_addr.h"
#include "base/json_value.h"
#include "tristate/tristate.h"

namespace trelm::pathview {

struct RouteFact {
  bool Applicable = false;  // the question was asked on this platform
  std::string Interface;
  std::string Gateway;
  bool Reject = false;   // a blocking route
  bool Missing = false;  // no route in the table
  std::string Err;       // the lookup failed
};

using ChinaTest = std::function<bool(const base::IPAddr&)>;

struct Facts {
  std::string Target;  // as the user gave it
  bool LiteralIP = false;
  std::vector<base::IPAddr> Addrs;
  std::string ResolveErr;
  std::optional<base::IPPrefix> FakeIP;  // the Core's fake-address range
  RouteFact Route;                       // the kernel's ordinary route
  RouteFact Bound;                       // for a program bound to the physical interface
  std::string PhysicalDev;               // empty when unknown
  std::string TrelmTun;
  bool TrelmTunKnown = false;
  bool CoreRunning = false;
  std::vector<base::IPPrefix> ServerBypass;
  ChinaTest China;  // absent: no China list
};

struct Line {
  std::string Label;
  std::string Text;
  bool operator==(const Line&) const = default;
};

struct View {
  std::string Conclusion;
  std::string Kind;
  std::vector<Line> Lines;
  tristate::Tristate EntersTrelm = tristate::Tristate::Unknown;
  bool operator==(const View&) const = default;
};

// Never fails.
View Judge(const Facts& facts);

// The membership test of a China address list ("address/length" lines); none when the set
// cannot be made.
std::optional<ChinaTest> ChinaSetFromList(const std::vector<std::string>& lines);

// "conclusion", "kind", "lines" ({"label","text"}), "enters_trelm".
base::json::Object ToJson(const View& view);

}  // namespace trelm::pathview
