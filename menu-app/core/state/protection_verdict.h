// How the menu reads the Guardian's answer: what a failed connection means, what the status
// says about protection, how DNS is shown, whether the runtime lacks features, and the
// stored state messages' display texts.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/client/status.h"

namespace trelm::menu {

// What is known when the connection to the Guardian's socket failed; none is unknown.
struct StoppedEvidence {
  std::optional<bool> serviceInstalled;
  std::optional<bool> guardianListening;
  std::optional<bool> coreSocketAnswering;
  std::optional<std::string> coreSocketDetail;
  std::optional<std::string> guardianDetail;
  bool operator==(const StoppedEvidence&) const = default;
};

struct StoppedDiagnosis {
  struct Advice {
    std::string text;  // already localized
    bool operator==(const Advice&) const = default;
  };
  struct NotSetUp {
    bool operator==(const NotSetUp&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  std::variant<Advice, NotSetUp, Stopped> value;
  bool operator==(const StoppedDiagnosis&) const = default;
};

struct MenuProtectionVerdict {
  struct Problem {
    std::string text;  // one of the fixed English state messages, untranslated
    bool operator==(const Problem&) const = default;
  };
  struct ProtectionOff {
    bool operator==(const ProtectionOff&) const = default;
  };
  struct ProtectionOn {
    bool operator==(const ProtectionOn&) const = default;
  };
  std::variant<Problem, ProtectionOff, ProtectionOn> value;
  bool operator==(const MenuProtectionVerdict&) const = default;
};

struct DNSPresentation {
  bool handled = false;
  std::string line;
  std::optional<std::string> explanation;
  bool operator==(const DNSPresentation&) const = default;
};

struct OutdatedRuntimeNotice {
  std::string summary;  // localized
  std::string remedy;   // localized
  bool operator==(const OutdatedRuntimeNotice&) const = default;
};

StoppedDiagnosis stoppedDiagnosis(const StoppedEvidence& evidence);
MenuProtectionVerdict menuProtectionVerdict(const GuardianStatus& status);
DNSPresentation dnsPresentation(const std::optional<std::string>& state,
                                const std::optional<bool>& managed,
                                const std::optional<std::string>& service,
                                const std::vector<std::string>& servers);
std::optional<OutdatedRuntimeNotice> outdatedRuntimeNotice(
    const std::optional<std::vector<std::string>>& capabilities);
// The translation of the ten fixed state messages; any other message is returned as it is
// (it was translated when it was stored).
std::string menuStateMessageText(const std::string& message);

}  // namespace trelm::menu
