// Advice for a Core that could not start: the Guardian's code "core_<start-failure code>"
// turned into a headline and steps a person can act on, with the configured server filled
// in and, for tunnel failures, the other configured servers offered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sockaudit/sockaudit.h"

namespace trelm::cli {

struct otherServerForAdvice {
  std::string name;
  std::string host;
};

struct startFailureServers {
  std::string current;  // "host:port", the host alone, or empty when unknown
  std::vector<otherServerForAdvice> others;
  // Other programs holding the DNS port trelm listens on.
  std::vector<sockaudit::PortHolder> dns_port_holders;
};

// From the client configuration; anything unreadable leaves the facts empty.
startFailureServers readStartFailureServers(const std::string& config_path);

// The programs other than trelm that hold port 53 on the loopback or every address; empty
// when there are none or the socket tables cannot be read.
std::vector<sockaudit::PortHolder> dnsPortHolders();
// "dnsmasq (PID 812)", joined with ", ".
std::string portHoldersLabel(const std::vector<sockaudit::PortHolder>& holders);

// Empty unless the code is "core_" + one of the Core's start-failure codes or "other".
std::string coreStartFailureAdvice(std::string_view guardian_code, const startFailureServers& servers);

// A failed `up`, with the advice in front when the Guardian's error code names a Core start
// failure; the error itself stays matchable.
base::Status annotateCoreStartFailure(base::Status err, const std::string& config_path);

// Why an update could not activate its new version: a lead sentence, then the advice.
std::string updateStartFailureNote(std::string_view code, const startFailureServers& servers,
                                   bool rolled_back);

// "name", or "name (host)" when the host says more; joined with ", ".
std::string otherServersLabel(const std::vector<otherServerForAdvice>& others);
// The name as one shell word: as it is when made of [A-Za-z0-9._:-] only, else single-quoted.
std::string shellQuoteForAdvice(std::string_view name);

}  // namespace trelm::cli
