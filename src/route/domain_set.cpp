/*
 * Stores each rule under its lower-case suffix and looks names up by cutting labels off the front
 * until a suffix is found.
 */
#include "route/domain_set.h"

#include "base/strings.h"

namespace trelm::route {

DomainSet NewDomainSet(const std::vector<std::string>& patterns) {
  DomainSet set;
  for (const std::string& pattern : patterns) {
    std::string_view rule = base::TrimSpace(pattern);
    std::string suffix = base::ToLower(rule);
    if (suffix.size() >= 2 && suffix.starts_with("*.")) suffix.erase(0, 2);
    // Runs after the "*." is cut, so "*." alone and "*.#x" are skipped too.
    if (suffix.empty() || suffix.starts_with('#')) continue;
    // An existing suffix keeps its first rule text.
    set.rules_.try_emplace(std::move(suffix), rule);
  }
  return set;
}

const std::string* DomainSet::Find(std::string_view domain) const {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  if (domain.empty() || rules_.empty()) return nullptr;
  const std::string name = base::ToLower(domain);
  std::string_view rest = name;
  while (true) {
    if (auto it = rules_.find(rest); it != rules_.end()) return &it->second;
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return nullptr;
    // For x.a.example.com the probes are the full name, a.example.com, example.com and com, so the
    // longest stored suffix answers.
    rest.remove_prefix(dot + 1);
  }
}

bool DomainSet::Match(std::string_view domain) const { return Find(domain) != nullptr; }

std::optional<std::string> DomainSet::MatchRule(std::string_view domain) const {
  if (const std::string* rule = Find(domain)) return *rule;
  return std::nullopt;
}

}  // namespace trelm::route
