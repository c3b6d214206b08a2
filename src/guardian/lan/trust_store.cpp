#include "guardian/lan/trust_store.h"

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/system_error.h"
#include "base/time_text.h"
#include "guardian/lan/router_identity.h"

namespace trelm::guardian::lan {
namespace {

constexpr std::size_t kKeyIDBytes = 8;

base::json::Value EntryJson(const LanTrustEntry& entry) {
  base::json::Object o;
  o.Add("key_id", entry.KeyID);
  o.Add("key", entry.Key);
  o.Add("role", entry.Role);
  o.Add("source", entry.Source);
  o.AddOmitEmpty("name", entry.Name);
  o.Add("added_at", base::FormatRFC3339NanoUTC(entry.AddedAt));
  return o;
}

// Lenient: unknown keys are ignored, absent ones stay empty.
base::Result<LanTrustEntry> DecodeEntry(const nlohmann::json& item) {
  if (!item.is_object()) return base::Fail(base::Errorf("json: cannot unmarshal {} into a trust entry", base::json::detail::KindName(item)));
  LanTrustEntry entry;
  for (const auto& [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"key_id", &entry.KeyID}, {"key", &entry.Key}, {"role", &entry.Role}, {"source", &entry.Source}, {"name", &entry.Name}}) {
    const auto found = item.find(key);
    if (found == item.end() || found->is_null()) continue;
    if (!found->is_string()) return base::Fail(base::Errorf("json: cannot unmarshal {} into field {}", base::json::detail::KindName(*found), key));
    *field = found->get<std::string>();
  }
  if (const auto added = item.find("added_at"); added != item.end() && !added->is_null()) {
    if (!added->is_string()) return base::Fail(base::Error("json: cannot unmarshal added_at"));
    auto parsed = base::ParseRFC3339(added->get<std::string>());
    if (!parsed) return base::Fail(parsed.error());
    entry.AddedAt = parsed->time;
  }
  return entry;
}

}  // namespace

base::json::Value ToJson(const LANTrustedKey& key) {
  base::json::Object o;
  o.Add("key_id", key.KeyID);
  o.Add("role", key.Role);
  o.Add("source", key.Source);
  o.AddOmitEmpty("name", key.Name);
  o.Add("added_at", base::FormatRFC3339UTC(key.AddedAt));
  return o;
}

LANTrustedKey LanTrustEntry::Public() const {
  return {.KeyID = KeyID, .Role = Role, .Source = Source, .Name = Name, .AddedAt = AddedAt};
}

std::string LanKeyID(std::string_view spki_der) {
  return base::HexEncode(base::Sha256(spki_der).substr(0, kKeyIDBytes));
}

// At most 16 entries of a few hundred bytes each; a larger file is refused unread.
constexpr std::size_t kMaxTrustFileBytes = 64 * 1024;

base::Result<std::vector<LanTrustEntry>> LanTrustStore::Load() const {
  auto text = base::ReadFileLimited(path_, kMaxTrustFileBytes);
  if (!text) {
    if (base::IsErrno(text.error(), ENOENT)) return std::vector<LanTrustEntry>{};
    return base::Fail(text.error());
  }
  auto tree = base::json::Parse(*text);
  if (!tree) return base::Fail(tree.error());
  if (!tree->is_array()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a list of trust entries", base::json::detail::KindName(*tree)));
  }
  std::vector<LanTrustEntry> entries;
  for (const auto& item : *tree) {
    auto entry = DecodeEntry(item);
    if (!entry) return base::Fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

base::Status LanTrustStore::Save(const std::vector<LanTrustEntry>& entries) const {
  auto text = base::json::Encode(base::json::ArrayOf(entries, EntryJson), {.indent = "  "});
  if (!text) return base::Fail(text.error());
  return WriteFileAtomically(path_, *text, 0600);
}

base::Result<std::vector<LanTrustEntry>> LanTrustStore::List() {
  auto held = Lock();
  return Load();
}

std::pair<LanTrustEntry, bool> LanTrustStore::Find(std::string_view key_id) {
  auto entries = List();
  if (!entries) {
    base::Log("guardian_lan_trust_unreadable path={} err={} (trusting nobody)", path_, entries.error().message());
    return {{}, false};
  }
  for (const auto& entry : *entries) {
    if (entry.KeyID == key_id) return {entry, true};
  }
  return {{}, false};
}

base::Status LanTrustStore::Add(LanTrustEntry entry) {
  auto held = Lock();
  auto entries = Load();
  if (!entries) return base::Fail(entries.error());
  std::erase_if(*entries, [&](const LanTrustEntry& e) { return e.KeyID == entry.KeyID; });
  if (entries->size() >= kMaxTrustEntries) return base::Fail(base::Error("trust list is full"));
  entries->push_back(std::move(entry));
  return Save(*entries);
}

base::Result<bool> LanTrustStore::Remove(std::string_view key_id) {
  auto held = Lock();
  auto entries = Load();
  if (!entries) return base::Fail(entries.error());
  if (std::erase_if(*entries, [&](const LanTrustEntry& e) { return e.KeyID == key_id; }) == 0) return false;
  if (auto saved = Save(*entries); !saved) return base::Fail(saved.error());
  return true;
}

}  // namespace trelm::guardian::lan
