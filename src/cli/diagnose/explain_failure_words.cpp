// The words of `trelm explain` for failure kinds and what a dominant kind means.
#include "cli/diagnose/explain_failure_words.h"

#include <array>
#include <utility>

namespace trelm::cli {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Labels keyed by failure kind, matched exactly. The array length is deduced from the entries, so
// a kind is added by writing one more Entry. "other" is listed although its label equals its key;
// a kind that is not listed reads the same way through the fallback.
constexpr std::array kFailureKinds{
    Entry{"dns", "resolver unreachable"},    Entry{"other", "other"},
    Entry{"reset", "connection reset"},      Entry{"refused", "peer refused"},
    Entry{"timeout", "peer did not answer"}, Entry{"canceled", "caller canceled"},
    Entry{"unreachable", "route unreachable"}, Entry{"dns_nxdomain", "no such host"},
    Entry{"egress_unwired", "egress not wired"},
};

// Sentences for the kind that dominates a path's failures. Each kind labelled above has one here
// except "other", which therefore gets the general text in explainVerdictText. The texts carry no
// line break, because explainFailureVerdict adds the "Blame" prefix and the newline around them.
constexpr std::array kVerdicts{
    Entry{"dns",
          "most failures are \"resolver unreachable\" — that also points at this machine: trelm "
          "cannot dial its upstream DNS. Run sudo trelm doctor and look at the direct_egress and "
          "dns lines"},
    Entry{"reset",
          "most failures are \"the connection was reset\" — it came up and was then cut; on a "
          "path crossing the wall this is usually interference rather than the peer's intent. "
          "Changing rules will not help; changing transport or server might"},
    Entry{"refused",
          "most failures are \"the peer refused\" — nothing is listening on that port. Changing "
          "trelm's rules will not help"},
    Entry{"timeout",
          "most failures are \"the peer did not answer\" — trelm sent the connection out and no "
          "reply came back. Changing trelm's rules will not help"},
    Entry{"canceled",
          "most failures are \"the caller canceled\" — the program left before the connection "
          "was up. This is not a problem with this path"},
    Entry{"unreachable",
          "most failures are \"route unreachable\" — that is not the target's problem, it is "
          "trelm's own direct egress being unable to reach that path. This is the signature of "
          "the 2026-08-13 and 08-16 real-machine failures; run sudo trelm doctor and look at the "
          "direct_egress line"},
    Entry{"dns_nxdomain",
          "most failures are \"no such host\" — something is looking up a batch of hostnames that "
          "do not exist (clients like WeChat do this). This is not a trelm failure; nothing needs "
          "changing"},
    Entry{"egress_unwired",
          "most failures are \"egress not wired\" — the config names an egress that does not "
          "exist at runtime. The thing to fix is the config, not the network"},
};

// Scans in table order and returns the first exact, case-sensitive match. N is a parameter so that
// both tables, which differ in length, can share it. The result is an owned copy, so key and
// fallback need to live only for the call.
template <std::size_t N>
std::string lookup(const std::array<Entry, N>& table, std::string_view key, std::string_view fallback) {
  for (const auto& [name, text] : table) {
    if (name == key) return std::string(text);
  }
  return std::string(fallback);
}

}  // namespace

// The kind is passed as its own fallback: "dns_nxdomain" gives "no such host", while "weird" comes
// back as "weird".
std::string explainFailureKindLabel(std::string_view kind) { return lookup(kFailureKinds, kind, kind); }

// The fallback serves "other" and kinds without an entry, such as "mystery" in the tests.
std::string explainVerdictText(std::string_view kind) {
  return lookup(kVerdicts, kind,
                "trelm cannot tell what these failures are — the classification above carries "
                "nothing actionable. Look at trelm logs");
}

}  // namespace trelm::cli
