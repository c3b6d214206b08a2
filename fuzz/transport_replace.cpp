// The transport replacement of `trelm setup` on whatever configuration a machine holds. The
// first byte picks one link or two, with or without a UDP link; the next line is the link
// (as setup passes it: no control character), the rest the document. A replacement that
// succeeds must leave a document that reads back the new links and nothing of the old.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "setup/config_file.h"
#include "setup/transport_replace.h"
#include "yaml/document.h"

namespace {

using trelm::yaml::Document;
using trelm::yaml::Node;

void Require(bool holds) {
  if (!holds) std::abort();
}

bool Printable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

void CheckReadsBack(const std::string& text, const std::vector<std::string>& links, std::string_view udp) {
  auto edited = Document::Parse(text);
  Require(edited.has_value());
  const Node& root = edited->root().Resolved();
  Require(root.IsMapping());
  if (links.size() == 1) {
    Require(trelm::setup::ScalarValue(root.Get("server")) == links.front() && root.Get("transports") == nullptr);
  } else {
    const Node* transports = root.Get("transports");
    Require(transports != nullptr && root.Get("server") == nullptr);
    const Node& list = transports->Resolved();
    Require(list.IsSequence() && list.items.size() == links.size());
    for (std::size_t i = 0; i < links.size(); ++i) Require(trelm::setup::ScalarValue(&list.items[i]) == links[i]);
  }
  if (!udp.empty()) {
    const Node* section = root.Get("udp");
    Require(section != nullptr && trelm::setup::ScalarValue(section->Resolved().Get("transport")) == udp);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string link(rest.substr(0, line_end));
  if (!Printable(link)) return 0;
  std::vector<std::string> links{link};
  if (pick & 1) links.push_back("trelm://BBBB");
  const std::string udp = pick & 2 ? "hysteria2://pw@new.example:443" : "";
  auto doc = Document::Parse(std::string(rest.substr(line_end + 1)));
  if (!doc || !doc->root().Resolved().IsMapping()) return 0;
  if (auto replaced = trelm::setup::ReplaceTransports(*doc, links, udp)) CheckReadsBack(doc->text(), links, udp);
  return 0;
}
