/*
 * Replaces the links of a config document in memory and returns what they were; writing the
 * document is left to the caller. The old values are collected first, then an unusable `udp`
 * section is refused, and only then do the edits begin, so that refusal leaves the document as it
 * was.
 */
#include "setup/transport_replace.h"

#include "setup/config_file.h"

namespace trelm::setup {
namespace {

using yaml::Node;
using yaml::Value;

TransportsBefore Before(const Node& root) {
  TransportsBefore before{.Server = ScalarValue(root.Get("server")), .Transports = {}, .UDPTransport = ""};
  if (const Node* transports = root.Get("transports"); transports != nullptr && transports->Resolved().IsSequence()) {
    for (const Node& item : transports->Resolved().items) before.Transports.push_back(ScalarValue(&item));
  }
  if (const Node* udp = root.Get("udp"); udp != nullptr && udp->Resolved().IsMapping()) {
    before.UDPTransport = ScalarValue(udp->Resolved().Get("transport"));
  }
  return before;
}

// One link goes under `server`, any other number under `transports`, and the other key is removed
// so the two don't stand side by side: two links give a `transports` list and no `server`.
base::Status SetLinks(yaml::Document& doc, const std::vector<std::string>& links) {
  const bool one = links.size() == 1;
  auto set = one ? doc.SetKey({}, "server", Value::String(links.front()))
                 : doc.SetKey({}, "transports", Value::Strings(links));
  if (!set) return set;
  auto removed = doc.RemoveKey({}, one ? "transports" : "server");
  if (!removed) return base::Fail(removed.error());
  return base::Ok();
}

base::Status SetUDPTransport(yaml::Document& doc, std::string_view udp_transport) {
  if (doc.root().Resolved().Get("udp") == nullptr) {
    if (auto added = doc.AppendKey({}, "udp", Value::Mapping()); !added) return added;
  }
  return doc.SetKey({"udp"}, "transport", Value::String(std::string(udp_transport)));
}

}  // namespace

base::Result<TransportsBefore> ReplaceTransports(yaml::Document& doc, const std::vector<std::string>& links,
                                                 std::string_view udp_transport) {
  const Node& root = doc.root().Resolved();
  // Has to run before SetLinks, which overwrites or removes the very keys it reads.
  const TransportsBefore before = Before(root);
  // An empty udp_transport leaves the `udp` section as it is, so its kind does not matter then.
  if (!udp_transport.empty()) {
    const Node* udp = root.Get("udp");
    if (udp != nullptr && !udp->Resolved().IsMapping() && !udp->Resolved().IsNull()) {
      return base::Fail(base::Error("the config's udp section is not a mapping"));
    }
  }
  if (auto set = SetLinks(doc, links); !set) return base::Fail(set.error());
  if (!udp_transport.empty()) {
    if (auto set = SetUDPTransport(doc, udp_transport); !set) return base::Fail(set.error());
  }
  return before;
}

}  // namespace trelm::setup
