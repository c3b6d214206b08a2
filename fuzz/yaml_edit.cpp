// Edits of a configuration document: the splice layer and the rule edits on top of it.
// The first byte picks the edit, the rest is the document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "policy/edit.h"
#include "yaml/document.h"

namespace {

using trelm::yaml::Document;
using trelm::yaml::Value;

void EditDocument(Document doc, std::uint8_t pick) {
  switch (pick % 6) {
    case 0: (void)doc.SetKey({}, "server", Value::String("trojan://pw@h:443")); break;
    case 1: (void)doc.AppendKey({"dns"}, "china", Value::String("223.5.5.5")); break;
    case 2: (void)doc.RemoveKey({}, "rules"); break;
    case 3: (void)doc.Append({"rules"}, Value::String("a: b # c")); break;
    case 4: (void)doc.Insert({"transports"}, 0, Value::String("'x'")); break;
    default: (void)doc.Remove({"rules"}, 0); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto doc = Document::Parse(text)) EditDocument(std::move(*doc), pick);
  trelm::policy::Request request{.Mode = pick % 2 == 0 ? "direct" : "proxy",
                                 .Add = {"a.example.com", "10.0.0.0/8"},
                                 .Remove = {"example.com"},
                                 .AllowRisk = pick % 4 < 2};
  (void)trelm::policy::Apply(text, request);
  return 0;
}
